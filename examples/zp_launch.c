/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Launches a program through the exported C layer of libZpProcessManagement,
 * reports whether it started or which step failed, waits for it and prints its
 * exit code.
 *
 *   zp_launch [options] [--] PROGRAM [ARG...]
 *     --dir DIR       working directory
 *     --env KEY=VALUE environment entry (repeatable; PATH-like keys merge)
 *     --priority N    priority, niceness N-20 (default 20)
 *     --umask OCTAL   file-creation mask (default 022)
 *     --user NAME     user to run as
 *     --group NAME    group to run as
 *     --pgid N        process group to join (default 0: a new group)
 *     --stdin PATH, --stdout PATH, --stderr PATH   redirect ("!" prefix truncates)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zp-process/unix_process.h>

/* Turns command-line options into the strings and lists of a process record, launches the program
   from it and waits for the end. Options come first; the first word without a leading "--", or the
   word after a bare "--", is the program, and the rest are its arguments. The same record passes
   through the launch, unix_DoneWithProcess and the wait, and is freed last. The exit status is 0
   when launch and wait both succeed, whatever the program's own exit code, 1 when either fails,
   and 2 for bad usage or lack of memory. */
static const char *ResultName(ResultCode code) {
  /* Indexed by the code itself, so the order has to follow the numeric values of the RESULT
     constants. */
  static const char *const names[] = {
      "RESULT_OK",
      "RESULT_INVALID_PRIORITY",
      "RESULT_INVALID_GROUP",
      "RESULT_INVALID_USERNAME",
      "RESULT_INVALID_DIRECTORY",
      "RESULT_INVALID_PROCESS_GROUP",
      "RESULT_STD_HANDLE_FAILED",
      "RESULT_PROCESS_HAS_EXITED",
      "RESULT_PROCESS_STILL_ACTIVE",
      "RESULT_WAIT_FOR_SELF",
      "RESULT_OP_FAILED",
  };
  return code >= 0 && code <= RESULT_OP_FAILED ? names[code] : "RESULT_UNKNOWN";
}

static CStrArray *NewList(size_t length) {
  CStrArray *list = calloc(1, sizeof(CStrArray) + (length + 1) * sizeof(char *));
  if (list == NULL) {
    perror("zp_launch");
    exit(2);
  }
  list->length = length;
  return list;
}

static char *Copy(const char *text) {
  char *copy = strdup(text);
  if (copy == NULL) {
    perror("zp_launch");
    exit(2);
  }
  return copy;
}

static void Usage(void) {
  fprintf(stderr,
          "usage: zp_launch [--dir DIR] [--env K=V]... [--priority N] [--umask OCTAL]\n"
          "                 [--user NAME] [--group NAME] [--pgid N] [--stdin PATH]\n"
          "                 [--stdout PATH] [--stderr PATH] [--] PROGRAM [ARG...]\n");
  exit(2);
}

int main(int argc, char **argv) {
  const char *dir = NULL, *user = NULL, *group = NULL;
  const char *std_paths[3] = {NULL, NULL, NULL};
  int priority = 20, mask = 022, pgid = 0;
  /* An entry takes two words of the command line, so argc slots are always enough; the real length
     is set after parsing. */
  CStrArray *env = NewList((size_t)argc);
  size_t env_count = 0;
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
    const char *opt = argv[i];
    if (strcmp(opt, "--") == 0) {
      i++;
      break;
    }
    /* Every option takes a value, and the next word is taken as it is, even when it starts with
       "--". */
    if (i + 1 >= argc) Usage();
    const char *val = argv[++i];
    if (strcmp(opt, "--dir") == 0)
      dir = val;
    else if (strcmp(opt, "--env") == 0)
      env->items[env_count++] = Copy(val);
    else if (strcmp(opt, "--priority") == 0)
      priority = atoi(val);
    else if (strcmp(opt, "--umask") == 0)
      mask = (int)strtol(val, NULL, 8);
    else if (strcmp(opt, "--user") == 0)
      user = val;
    else if (strcmp(opt, "--group") == 0)
      group = val;
    else if (strcmp(opt, "--pgid") == 0)
      pgid = atoi(val);
    else if (strcmp(opt, "--stdin") == 0)
      std_paths[0] = val;
    else if (strcmp(opt, "--stdout") == 0)
      std_paths[1] = val;
    else if (strcmp(opt, "--stderr") == 0)
      std_paths[2] = val;
    else
      Usage();
  }
  if (i >= argc) Usage();
  env->length = env_count;

  /* For "zp_launch --dir /tmp ls -l", argc is 5 and i is 3, so the length is 1 and argv[4] lands
     in items[0]. */
  CStrArray *args = NewList((size_t)(argc - i - 1));
  for (int a = i + 1; a < argc; a++) args->items[a - i - 1] = Copy(argv[a]);
  CStrArray *handles = NULL;
  /* One redirection is enough to need the full list, indexed by descriptor 0 to 2; a null item
     marks a stream without one. */
  if (std_paths[0] || std_paths[1] || std_paths[2]) {
    handles = NewList(3);
    for (int d = 0; d < 3; d++) handles->items[d] = std_paths[d] ? Copy(std_paths[d]) : NULL;
  }

  ProcessRecord *record = calloc(1, sizeof *record);
  if (record == NULL) return 2;
  record->pidText[0] = '0';
  record->alive = 1;
  record->executable = Copy(argv[i]);
  record->arguments = args;
  record->environment = env_count > 0 ? env : NULL;
  /* Without entries the record gets NULL instead of the empty list, so nothing else would release
     it. */
  if (env_count == 0) ReleaseCStrArray(env);
  record->workingDirectory = dir ? Copy(dir) : NULL;
  record->stdHandles = handles;
  record->groupName = group ? Copy(group) : NULL;
  record->userName = user ? Copy(user) : NULL;

  ResultCode rc = unix_CreateProcess(record->executable, record->arguments, record->environment,
                                     record->workingDirectory, priority, record->stdHandles, mask,
                                     record->groupName, record->userName, pgid, record);
  /* Comes before the wait, so pidText, lastError and exitCode are still read from the record after
     this call. */
  unix_DoneWithProcess(record);
  int status = 0;
  if (rc != RESULT_OK) {
    printf("not started: %s (%d), detail %d: %s\n", ResultName(rc), rc, record->lastError,
           record->lastError ? strerror(record->lastError) : "no such user or group");
    status = 1;
  } else {
    printf("started: pid %s\n", record->pidText);
    /* Piped output is block-buffered, so without the flush this line could stay unseen until the
       program ends. */
    fflush(stdout);
    rc = unix_WaitForProcessTermination(record);
    if (rc != RESULT_OK) {
      printf("wait failed: %s (%d), detail %d: %s\n", ResultName(rc), rc, record->lastError,
             strerror(record->lastError));
      status = 1;
    } else {
      printf("ended: exit code %d\n", record->exitCode);
    }
  }
  free(record);
  return status;
}
