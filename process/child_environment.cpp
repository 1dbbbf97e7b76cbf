#include "child_environment.h"

#include <cerrno>

namespace zp {

// TODO(env): placeholder until the environment merge lands.
int BuildChildEnvironment(char *const *, const CStrArray *, ChildEnvironment *) { return ENOSYS; }
void ReleaseChildEnvironment(ChildEnvironment *) {}
int BuildSearchCandidates(const char *, char *const *, SearchCandidates *) { return ENOSYS; }
void ReleaseSearchCandidates(SearchCandidates *) {}

}  // namespace zp
