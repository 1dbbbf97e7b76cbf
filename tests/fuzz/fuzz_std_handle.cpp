// SPDX-License-Identifier: Apache-2.0
// The plan for one standard descriptor: the first input byte picks the
// descriptor, the first line is the entry, the second the working directory
// ("(null)" for none). The plan must open exactly the path the rules give,
// with the flags the rules give, or refuse a path the exec could not open.
#include <fcntl.h>

#include "fuzz_input.h"
#include "launch_steps.h"

namespace {

constexpr size_t kPathLimit = 4095;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const int d = data[0] % 3;
  auto groups = zpfuzz::Groups(data + 1, size - 1);
  zpfuzz::List &lines = groups[0];
  lines.resize(2, std::nullopt);
  const zpfuzz::Text &entry = lines[0];
  const zpfuzz::Text &directory = lines[1];

  char *joined = nullptr;
  zp::StdHandlePlan plan;
  ZP_FUZZ_CHECK(zp::PlanStdHandle(d, entry ? entry->c_str() : nullptr,
                                  directory ? directory->c_str() : nullptr, &joined, &plan) == 0);
  if (!entry) {
    ZP_FUZZ_CHECK(plan.action == zp::HandleAction::kInherit && plan.path == nullptr &&
                  joined == nullptr);
    return 0;
  }

  const bool truncate = (*entry)[0] == '!';
  const std::string path = entry->substr(truncate ? 1 : 0);
  // Standard input is opened for reading only; the others for reading and
  // writing, created when missing, truncated after "!" and appended to
  // otherwise.
  if (d == 0) {
    ZP_FUZZ_CHECK((plan.flags & O_ACCMODE) == O_RDONLY && (plan.flags & O_CREAT) == 0);
    ZP_FUZZ_CHECK((plan.flags & O_TRUNC) == 0);  // the input is read as it is
  } else {
    ZP_FUZZ_CHECK((plan.flags & O_ACCMODE) == O_RDWR && (plan.flags & O_CREAT) != 0);
    ZP_FUZZ_CHECK((plan.flags & O_TRUNC) != 0 == truncate);
    ZP_FUZZ_CHECK((plan.flags & O_APPEND) != 0 == !truncate);
  }
  ZP_FUZZ_CHECK((plan.flags & O_CLOEXEC) != 0);

  // A relative path is joined with the directory; the separator counts
  // towards the limit even when the directory already ends with one.
  std::string expected = path;
  size_t counted = path.size();
  if (path[0] != '/' && directory) {
    expected = *directory;
    if (expected.empty() || expected.back() != '/') expected += '/';
    expected += path;
    counted = directory->size() + 1 + path.size();
  }
  if (counted > kPathLimit) {
    ZP_FUZZ_CHECK(plan.action == zp::HandleAction::kTooLong && joined == nullptr);
  } else {
    ZP_FUZZ_CHECK(plan.action == zp::HandleAction::kOpen);
    ZP_FUZZ_CHECK(plan.path != nullptr && expected == plan.path);
    // A joined path is the caller's to free; a plain one points into the entry.
    ZP_FUZZ_CHECK(joined == nullptr || plan.path == joined);
  }
  std::free(joined);
  return 0;
}
