// SPDX-License-Identifier: Apache-2.0
// The exported environment functions. The first group's lines are the key
// and the two entries compared; the next three groups are the lists merged
// ("(null)" as a group's only line makes that list null).
#include "fuzz_input.h"
#include "process_helper.h"

namespace {

using zpfuzz::KeyOf;
using zpfuzz::List;
using zpfuzz::Text;

int Sign(int v) { return (v > 0) - (v < 0); }

const char *Ptr(const Text &t) { return t ? t->c_str() : nullptr; }

void CheckTestKeys(const Text &a, const Text &b) {
  const int ab = TestKeys(Ptr(a), Ptr(b));
  ZP_FUZZ_CHECK(Sign(ab) == -Sign(TestKeys(Ptr(b), Ptr(a))));
  if (!a || !b) {
    // A missing entry sorts after any present one.
    ZP_FUZZ_CHECK(ab == (!a && !b ? 0 : !a ? 1 : -1));
    return;
  }
  ZP_FUZZ_CHECK(TestKeys(Ptr(a), Ptr(a)) == 0);
  ZP_FUZZ_CHECK(Sign(ab) == Sign(strcasecmp(KeyOf(*a).c_str(), KeyOf(*b).c_str())));
}

void CheckGetKey(const std::string &entry) {
  std::string copy = entry;
  std::vector<char> key(entry.size() + 1, 'x');
  GetKey(copy.data(), key.data());
  ZP_FUZZ_CHECK(copy == entry);
  ZP_FUZZ_CHECK(KeyOf(entry) == key.data());
}

// "key=v1:v2[:v3]" from the first entry with the key in each list, when at
// least two lists hold it.
std::optional<std::string> ModelMerge(const Text &key,
                                      const std::vector<std::optional<List>> &lists) {
  if (!key) return std::nullopt;
  std::vector<std::string> values;
  for (const auto &list : lists) {
    if (!list) continue;
    for (const auto &entry : *list) {
      if (!entry) break;
      if (strcasecmp(KeyOf(*entry).c_str(), KeyOf(*key).c_str()) == 0) {
        const size_t eq = entry->find('=');
        values.push_back(eq == std::string::npos ? std::string() : entry->substr(eq + 1));
        break;
      }
    }
  }
  if (values.size() < 2) return std::nullopt;
  std::string out = *key + "=";
  for (size_t i = 0; i < values.size(); i++) out += (i > 0 ? ":" : "") + values[i];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto groups = zpfuzz::Groups(data, size);
  List &head = groups[0];
  head.resize(3, std::nullopt);
  CheckTestKeys(head[1], head[2]);
  for (const auto &t : head) {
    if (t) CheckGetKey(*t);
  }

  std::vector<std::optional<List>> lists(3);
  std::vector<std::vector<char *>> arrays(3);
  for (size_t i = 0; i < 3 && i + 1 < groups.size(); i++) {
    if (groups[i + 1].size() == 1 && !groups[i + 1][0]) continue;
    lists[i] = groups[i + 1];
    arrays[i] = zpfuzz::Pointers(*lists[i]);
  }
  auto array = [&](size_t i) { return lists[i] ? arrays[i].data() : nullptr; };

  char *merged = reinterpret_cast<char *>(1);
  ZP_FUZZ_CHECK(GenerateAdditiveString(Ptr(head[0]), array(0), array(1), array(2), &merged) == 1);
  const auto expected = ModelMerge(head[0], lists);
  ZP_FUZZ_CHECK(expected ? merged != nullptr && *expected == merged : merged == nullptr);
  std::free(merged);
  ZP_FUZZ_CHECK(GenerateAdditiveString(Ptr(head[0]), array(0), array(1), array(2), nullptr) == 0);
  return 0;
}
