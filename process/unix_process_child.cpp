// TODO(launch): the child path.
