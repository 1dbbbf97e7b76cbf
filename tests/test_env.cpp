// SPDX-License-Identifier: Apache-2.0
// Environment entry functions and the parent-side environment merge and
// program search that the launch hands to its child.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "child_environment.h"
#include "process_helper.h"
#include "support.h"

namespace {

using zptest::MakeList;
using Entries = std::vector<std::optional<std::string>>;

// A null-terminated entry list over strings the fixture owns; a nullopt
// element is a null entry inside the list.
class EntryList {
 public:
  // The pointers refer to the strings held in strings_, so the copy is made first and must not
  // change afterwards. Copying an EntryList would leave the copy's pointers aimed at the source's
  // strings, so build each one in place, as the emplace calls below do.
  explicit EntryList(const Entries &items) : strings_(items) {
    for (auto &s : strings_) pointers_.push_back(s ? s->data() : nullptr);
    pointers_.push_back(nullptr);
  }
  char *const *get() { return pointers_.data(); }

 private:
  Entries strings_;
  std::vector<char *> pointers_;
};

// Reading stops at the first null entry, and a null list gives an empty vector. The two look alike
// here, so a test that cares whether the array itself exists must check the pointer separately.
std::vector<std::string> ToVector(char *const *list) {
  std::vector<std::string> v;
  for (; list != nullptr && *list != nullptr; list++) v.emplace_back(*list);
  return v;
}

// Reduces a comparison result to -1, 0 or 1, for example -7 to 0 - 1 = -1, so the cases fix the
// direction of TestKeys but not its magnitude.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(TestKeys, OrdersKeysIgnoringCaseAndValues) {
  struct Case {
    const char *first, *second;
    int sign;
  };
  // A null key sorts after a non-null one, and two nulls are equal. In the pair "A=1" and "A-B" a
  // plain character comparison would put '=' (61) after '-' (45) and give 1; since the key ends at
  // '=', "A" is a shorter prefix of "A-B" and the result is -1.
  const Case cases[] = {
      {nullptr, nullptr, 0},
      {nullptr, "A", 1},
      {"A", nullptr, -1},
      {"path=/x", "PATH", 0},
      {"PATHX=1", "PATH=2", 1},
      {"PATH=2", "PATHX=1", -1},
      {"A", "a=1", 0},
      {"K=", "k", 0},
      {"A=z", "A=a", 0},  // values play no part
      {"a=b=c", "A=x", 0},
      {"A=1", "A-B", -1},  // the '=' ends the key, it is not compared as a
                           // character
      {"AB=1", "A=1", 1},
      {"ab", "AC", -1},
      {"", "=x", 0},
  };
  for (const auto &c : cases) {
    // Null keys are replaced by text for the trace, because building a std::string from a null
    // pointer is undefined.
    SCOPED_TRACE(std::string(c.first ? c.first : "(null)") + " vs " +
                 (c.second ? c.second : "(null)"));
    EXPECT_EQ(Sign(TestKeys(c.first, c.second)), c.sign);
  }
}

TEST(GetKey, CopiesTextBeforeFirstEquals) {
  const std::pair<const char *, const char *> cases[] = {
      {"PATH=/a", "PATH"}, {"Path=/x=y", "Path"}, {"K", "K"}, {"=v", ""}, {"", ""}, {"k=", "k"},
  };
  for (const auto &[entry, key] : cases) {
    SCOPED_TRACE(entry);
    char buffer[256];
    // The fill makes a missing terminator visible: a key "K" copied without its NUL would read as
    // "KXXX..." and fail the comparison.
    std::memset(buffer, 'X', sizeof buffer);
    GetKey(entry, buffer);
    EXPECT_STREQ(buffer, key);
  }
}

// The function takes the first entry with a matching key from each list and joins the values in
// list order. One matching list is not enough: the call still returns 1, but the result is null.
// Matching ignores case, while the result carries the key exactly as the caller spelled it.
TEST(GenerateAdditiveString, MergesFirstMatchOfEachList) {
  struct Case {
    const char *name;
    const char *key;
    std::optional<Entries> first, second, third;
    std::optional<std::string> result;  // nullopt: success with a null result
  };
  const Case cases[] = {
      {"no match in second list", "PATH", Entries{"PATH=/a"}, Entries{"HOME=/h"}, std::nullopt,
       std::nullopt},
      {"three lists, mixed case", "K", Entries{"K=1"}, Entries{"k=2"}, Entries{"K=3"}, "K=1:2:3"},
      {"bare entry has empty value", "K", Entries{"K"}, Entries{"K=v"}, std::nullopt, "K=:v"},
      {"null key matches nothing", nullptr, Entries{"K=1"}, Entries{"K=2"}, std::nullopt,
       std::nullopt},
      {"key case kept as passed", "path", Entries{"PATH=/a"}, Entries{"Path=/b"}, std::nullopt,
       "path=/a:/b"},
      {"null list skipped", "K", Entries{"K=1"}, std::nullopt, Entries{"K=3"}, "K=1:3"},
      {"first entry of a list counts", "K", Entries{"A=0", "K=1", "K=2"}, Entries{"k=3", "K=4"},
       std::nullopt, "K=1:3"},
      {"value keeps its own '='", "K", Entries{"K=a=b"}, Entries{"K=c"}, std::nullopt, "K=a=b:c"},
      {"empty values", "K", Entries{"K="}, Entries{"K="}, std::nullopt, "K=:"},
      {"only third matches", "K", Entries{"A=1"}, Entries{"B=2"}, Entries{"K=3"}, std::nullopt},
      {"list ends at its first null", "K", Entries{"A=1", std::nullopt, "K=2"}, Entries{"K=3"},
       std::nullopt, std::nullopt},
      {"longer key is another key", "PATH", Entries{"PATHX=1"}, Entries{"PATH=2"}, std::nullopt,
       std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The lists live outside the loop that fills them because ptrs points into them until the call
    // returns. A nullopt list leaves its pointer null, which is a different input from a list with
    // no entries.
    std::optional<EntryList> lists[3];
    char *const *ptrs[3] = {nullptr, nullptr, nullptr};
    const std::optional<Entries> *given[3] = {&c.first, &c.second, &c.third};
    for (int i = 0; i < 3; i++) {
      if (*given[i]) ptrs[i] = lists[i].emplace(**given[i]).get();
    }
    // Starts as a non-null dummy, so the null checked below can only have been written by the
    // function itself.
    char *result = reinterpret_cast<char *>(1);
    ASSERT_EQ(GenerateAdditiveString(c.key, ptrs[0], ptrs[1], ptrs[2], &result), 1);
    if (c.result) {
      ASSERT_NE(result, nullptr);
      EXPECT_STREQ(result, c.result->c_str());
    } else {
      EXPECT_EQ(result, nullptr);
    }
    // The caller owns the merged string and frees it; free accepts the null of the cases without a
    // result.
    std::free(result);
  }
}

// The array holds K, NUL, '=', 'z', 'z'. Code that finds the value by skipping the key length plus
// one would land on index 2 and produce "K==zz:v" instead of "K=:v".
TEST(GenerateAdditiveString, ReadsNothingPastBareEntry) {
  // The bytes after the bare entry's NUL must not show up as its value.
  char bare[] = "K\0=zz";
  char kv[] = "K=v";
  char *first[] = {bare, nullptr};
  char *second[] = {kv, nullptr};
  char *result = nullptr;
  ASSERT_EQ(GenerateAdditiveString("K", first, second, nullptr, &result), 1);
  EXPECT_STREQ(result, "K=:v");
  std::free(result);
}

// A missing output pointer is an error and returns 0, unlike a search without enough matches,
// which returns 1.
TEST(GenerateAdditiveString, NullResultPointerFails) {
  EntryList a({"K=1"}), b({"K=2"});
  EXPECT_EQ(GenerateAdditiveString("K", a.get(), b.get(), nullptr, nullptr), 0);
}

TEST(BuildChildEnvironment, AppliesEntriesLikeSuccessivePutenv) {
  struct Case {
    const char *name;
    Entries inherited;
    Entries entries;
    std::vector<std::string> expected;
  };
  // In the case with two PATH entries, the first turn gives /a:/usr/bin. The second turn looks up
  // the first PATH entry again, not its own, and puts that value before the current one, giving
  // /a:/a:/usr/bin; /b does not appear. Lookup for a merge ignores case but storing does not, so
  // "Path=/x" takes its value from PATH yet is added as a separate variable.
  const Case cases[] = {
      {"path-like merged, other put",
       {"HOME=/h", "CLASSPATH=/b"},
       {"CLASSPATH=/a", "LANG=C"},
       {"HOME=/h", "CLASSPATH=/a:/b", "LANG=C"}},
      {"nothing inherited to merge", {"HOME=/h"}, {"CLASSPATH=/a"}, {"HOME=/h", "CLASSPATH=/a"}},
      {"merge keeps the entry's case",
       {"PATH=/usr/bin"},
       {"Path=/x"},
       {"PATH=/usr/bin", "Path=/x:/usr/bin"}},
      {"second PATH merges the first entry again",
       {"PATH=/usr/bin"},
       {"PATH=/a", "PATH=/b"},
       {"PATH=/a:/a:/usr/bin"}},
      {"null entry ends the list", {}, {"A=1", std::nullopt, "B=2"}, {"A=1"}},
      {"bare key removes every variable of that name",
       {"A=1", "B=2", "A=3", "a=4", "AB=5"},
       {"A"},
       {"B=2", "a=4", "AB=5"}},
      {"bare key of nothing present", {"B=2"}, {"A"}, {"B=2"}},
      {"empty bare entry removes nothing", {"B=2"}, {""}, {"B=2"}},
      {"replace keeps position", {"A=1", "B=2", "C=3"}, {"B=x"}, {"A=1", "B=x", "C=3"}},
      {"replace takes the first of duplicates", {"A=1", "A=2"}, {"A=x"}, {"A=x", "A=2"}},
      {"names are case-sensitive", {"lang=c"}, {"LANG=C"}, {"lang=c", "LANG=C"}},
      {"later entries see earlier ones", {"A=1"}, {"A", "B=2", "A=3", "B"}, {"A=3"}},
      {"bare path-like key merges an empty value", {"PATH=/usr/bin"}, {"PATH"}, {"PATH=:/usr/bin"}},
      {"bare path-like key with nothing inherited", {"HOME=/h"}, {"PATH"}, {"HOME=/h"}},
      {"merge finds the current value ignoring case",
       {"path=/low", "PATH=/usr/bin"},
       {"PATH=/a"},
       {"path=/low", "PATH=/a:/low"}},
      {"LIBPATH and LD_LIBRARY_PATH merge",
       {"LIBPATH=/p", "LD_LIBRARY_PATH=/l"},
       {"LIBPATH=/q", "ld_library_path=/m"},
       {"LIBPATH=/q:/p", "LD_LIBRARY_PATH=/l", "ld_library_path=/m:/l"}},
      {"merge sees the entry an earlier turn put",
       {},
       {"LANG=C", "CLASSPATH=/x", "CLASSPATH=/y"},
       {"LANG=C", "CLASSPATH=/x:/x"}},
      {"not path-like", {"PATHX=0"}, {"PATHX=1"}, {"PATHX=1"}},
      {"empty entry list", {"A=1"}, {}, {"A=1"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EntryList inherited(c.inherited);
    // Room for the header and one pointer more than there are entries, the last being the
    // terminator. Two entries need three slots.
    CStrArray *entries = static_cast<CStrArray *>(
        std::malloc(sizeof(CStrArray) + (c.entries.size() + 1) * sizeof(char *)));
    // The length counts null entries inside the list but not the terminator, so {"A=1", null,
    // "B=2"} has length 3 although its result holds just A=1.
    entries->length = c.entries.size();
    for (size_t i = 0; i < c.entries.size(); i++)
      entries->items[i] = c.entries[i] ? strdup(c.entries[i]->c_str()) : nullptr;
    entries->items[c.entries.size()] = nullptr;

    zp::ChildEnvironment env;
    ASSERT_EQ(zp::BuildChildEnvironment(inherited.get(), entries, &env), 0);
    EXPECT_EQ(ToVector(env.envp), c.expected);
    zp::ReleaseChildEnvironment(&env);
    EXPECT_EQ(env.envp, nullptr);
    EXPECT_EQ(env.storage, nullptr);
    ReleaseCStrArray(entries);
  }
}

// The plain way to apply the entries: each one in turn, scanning the whole
// environment, as successive putenv calls in the child would.
std::vector<std::string> ReferenceEnvironment(std::vector<std::string> env,
                                              const Entries &entries) {
  // The match is case-sensitive and needs '=' right after the name, so "A" does not match "AB=5".
  // The size test comes first to keep the index in range, and it also means that a string without
  // '=' is not matched by its own name.
  auto nameMatches = [](const std::string &var, const std::string &name) {
    return var.size() > name.size() && var.compare(0, name.size(), name) == 0 &&
           var[name.size()] == '=';
  };
  auto put = [&](const std::string &entry) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      // An empty name would match a variable such as "=x" and remove it, so an empty entry ends
      // here.
      if (entry.empty()) return;
      // Removal takes out every variable of that name, whereas the replacement below stops at the
      // first one: A=x applied to A=1, A=2 leaves A=x, A=2.
      std::erase_if(env, [&](const std::string &var) { return nameMatches(var, entry); });
      return;
    }
    std::string name = entry.substr(0, eq);
    for (auto &var : env) {
      if (nameMatches(var, name)) {
        var = entry;
        return;
      }
    }
    env.push_back(entry);
  };
  // Splits at the first '=', so "PATH=x=y" has the value "x=y"; a bare name has an empty value.
  auto valueOf = [](const std::string &s) {
    size_t eq = s.find('=');
    return eq == std::string::npos ? std::string() : s.substr(eq + 1);
  };
  // Entries from the first null onward do not exist for either loop below, which is also what
  // makes dereferencing entries[i] and entries[j] valid.
  size_t count = 0;
  while (count < entries.size() && entries[count]) count++;
  for (size_t i = 0; i < count; i++) {
    const std::string &entry = *entries[i];
    bool pathLike = false;
    for (const char *name : {"PATH", "LIBPATH", "CLASSPATH", "LD_LIBRARY_PATH"}) {
      pathLike = pathLike || TestKeys(name, entry.c_str()) == 0;
    }
    if (!pathLike) {
      put(entry);
      continue;
    }
    // For a bare entry find returns npos and substr yields the whole text. The key keeps the
    // entry's own case, which decides what put replaces.
    std::string key = entry.substr(0, entry.find('='));
    const std::string *first = nullptr;
    // The search starts at 0 rather than i, because a merge uses the value of the first entry with
    // this key. Entry i matches itself, so first is set by the time the loop ends.
    for (size_t j = 0; j < count && first == nullptr; j++) {
      if (TestKeys(key.c_str(), entries[j]->c_str()) == 0) first = &*entries[j];
    }
    const std::string *current = nullptr;
    // Looks in the environment as earlier turns left it, so a variable put by one entry can be
    // merged by a later one.
    for (const auto &var : env) {
      if (TestKeys(key.c_str(), var.c_str()) == 0) {
        current = &var;
        break;
      }
    }
    // The merged text is complete before put changes env, so it does not matter that current
    // points into that vector. A bare PATH over /usr/bin becomes "PATH=:/usr/bin"; with no current
    // value it goes to put as a removal that finds nothing.
    put(current == nullptr ? entry : key + "=" + valueOf(*first) + ":" + valueOf(*current));
  }
  return env;
}

TEST(BuildChildEnvironment, MatchesThePlainWayOnRandomLists) {
  // Spellings that differ only in case make merging, which ignores case, and replacing, which does
  // not, choose different variables. PATHX and the empty key probe the edges of name matching.
  const std::vector<std::string> keys = {"PATH",
                                         "path",
                                         "Path",
                                         "PaTh",
                                         "LIBPATH",
                                         "libPath",
                                         "CLASSPATH",
                                         "classpath",
                                         "LD_LIBRARY_PATH",
                                         "ld_library_path",
                                         "A",
                                         "a",
                                         "B",
                                         "PATHX",
                                         ""};
  const std::vector<std::string> values = {"", "/a", "/b", "x=y", "1:2"};
  // A fixed seed repeats the same lists on each run with the same standard library, so a reported
  // mismatch can be reproduced.
  std::mt19937 random(9);
  auto pick = [&](const std::vector<std::string> &from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(random) < percent;
  };
  int mismatches = 0;
  for (int round = 0; round < 20000; round++) {
    std::vector<std::string> inherited;
    for (int i = std::uniform_int_distribution<int>(0, 6)(random); i > 0; i--) {
      // A few inherited strings have no '=' at all.
      inherited.push_back(chance(10) ? pick(keys) : pick(keys) + "=" + pick(values));
    }
    Entries entries;
    for (int i = std::uniform_int_distribution<int>(0, 8)(random); i > 0; i--) {
      if (chance(4)) {
        entries.push_back(std::nullopt);
      } else {
        entries.push_back(chance(20) ? pick(keys) : pick(keys) + "=" + pick(values));
      }
    }
    Entries inheritedEntries(inherited.begin(), inherited.end());
    EntryList inheritedList(inheritedEntries);
    CStrArray *list = MakeList(entries);
    zp::ChildEnvironment env;
    ASSERT_EQ(zp::BuildChildEnvironment(inheritedList.get(), list, &env), 0);
    // The reference takes inherited by value and edits its own copy, leaving the original for the
    // failure text below.
    std::vector<std::string> expected = ReferenceEnvironment(inherited, entries);
    // The counter advances on each mismatch, but only the first five are printed; the check after
    // the loop covers the total.
    if (ToVector(env.envp) != expected && mismatches++ < 5) {
      std::string text = "inherited:";
      for (const auto &v : inherited) text += " [" + v + "]";
      text += "\nentries:";
      for (const auto &e : entries) text += e ? " [" + *e + "]" : std::string(" (null)");
      ADD_FAILURE() << text;
    }
    zp::ReleaseChildEnvironment(&env);
    ReleaseCStrArray(list);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(BuildChildEnvironment, RepeatedMergesOfOneKeyStayLinear) {
  // 20,000 PATH entries: the result holds one PATH of about 60 KB.
  Entries entries(20000, std::string("PATH=/a"));
  EntryList inherited({"PATH=/usr/bin"});
  CStrArray *list = MakeList(entries);
  zp::ChildEnvironment env;
  ASSERT_EQ(zp::BuildChildEnvironment(inherited.get(), list, &env), 0);
  // Each turn puts the first entry's /a in front again, so the length is 5 + 20,000 * 3 + 8 =
  // 60,013 characters. Writing out the whole value on every turn would copy about 600 MB in total.
  std::string expected = "PATH=";
  for (int i = 0; i < 20000; i++) expected += "/a:";
  expected += "/usr/bin";
  EXPECT_EQ(ToVector(env.envp), std::vector<std::string>{expected});
  zp::ReleaseChildEnvironment(&env);
  ReleaseCStrArray(list);
}

TEST(BuildChildEnvironment, EntriesNullCopiesInherited) {
  EntryList inherited({"A=1", "B=2"});
  zp::ChildEnvironment env;
  ASSERT_EQ(zp::BuildChildEnvironment(inherited.get(), nullptr, &env), 0);
  // The result must be an array of its own even when nothing changes, since it is released
  // separately from the inherited one.
  EXPECT_NE(env.envp, inherited.get());
  EXPECT_EQ(ToVector(env.envp), (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(env.envp[2], nullptr);
  zp::ReleaseChildEnvironment(&env);

  ASSERT_EQ(zp::BuildChildEnvironment(nullptr, nullptr, &env), 0);
  // With no input at all the result is still an array, holding just its terminator. ToVector could
  // not tell that from a null pointer, so both are checked directly.
  ASSERT_NE(env.envp, nullptr);
  EXPECT_EQ(env.envp[0], nullptr);
  zp::ReleaseChildEnvironment(&env);
}

TEST(BuildChildEnvironment, LeavesInheritedArrayAlone) {
  EntryList inherited({"PATH=/usr/bin", "A=1"});
  // One entry each for a merge, a removal and an addition, so an edit made in the inherited array
  // would show in the comparison below.
  CStrArray *entries = MakeList({"PATH=/a", "A", "B=2"});
  zp::ChildEnvironment env;
  ASSERT_EQ(zp::BuildChildEnvironment(inherited.get(), entries, &env), 0);
  EXPECT_EQ(ToVector(env.envp), (std::vector<std::string>{"PATH=/a:/usr/bin", "B=2"}));
  EXPECT_EQ(ToVector(inherited.get()), (std::vector<std::string>{"PATH=/usr/bin", "A=1"}));
  zp::ReleaseChildEnvironment(&env);
  ReleaseCStrArray(entries);
}

// A default-constructed struct can be released, and released again, so callers may clean up
// without tracking whether a build took place.
TEST(ReleaseFunctions, AcceptEmptyStructs) {
  zp::ChildEnvironment env;
  zp::ReleaseChildEnvironment(&env);
  zp::ReleaseChildEnvironment(&env);
  zp::SearchCandidates candidates;
  zp::ReleaseSearchCandidates(&candidates);
  zp::ReleaseSearchCandidates(&candidates);
  EXPECT_EQ(candidates.paths, nullptr);
  EXPECT_EQ(candidates.count, 0u);
}

TEST(BuildSearchCandidates, FollowsExecvpOrder) {
  const std::string long_ok(PATH_MAX - 4, 'd');   // "d...d/ls" plus NUL fills PATH_MAX
  const std::string long_bad(PATH_MAX - 3, 'd');  // one byte too many
  struct Case {
    const char *name;
    std::string file;
    std::optional<Entries> envp;
    std::vector<std::string> expected;
  };
  // A name containing a slash is used as it stands, and an empty name gives no candidates.
  // Otherwise each PATH element gives one: "/bin::/usr/bin" yields /bin/ls, ls, /usr/bin/ls, the
  // empty element standing for the current directory. "PATH=" is one empty element, not a missing
  // PATH, so it does not bring in the default. An element that is too long is passed over and the
  // search goes on.
  const Case cases[] = {
      {"absolute name", "/bin/sh", Entries{"PATH=/usr/bin"}, {"/bin/sh"}},
      {"relative name with slash", "./x", Entries{"PATH=/usr/bin"}, {"./x"}},
      {"inner slash", "a/b", Entries{}, {"a/b"}},
      {"empty name", "", Entries{"PATH=/usr/bin"}, {}},
      {"plain search", "ls", Entries{"HOME=/h", "PATH=/usr/bin:/bin"}, {"/usr/bin/ls", "/bin/ls"}},
      {"leading empty element", "ls", Entries{"PATH=:/bin"}, {"ls", "/bin/ls"}},
      {"middle empty element",
       "ls",
       Entries{"PATH=/bin::/usr/bin"},
       {"/bin/ls", "ls", "/usr/bin/ls"}},
      {"trailing empty element", "ls", Entries{"PATH=/bin:"}, {"/bin/ls", "ls"}},
      {"empty PATH", "ls", Entries{"PATH="}, {"ls"}},
      {"element with trailing slash", "ls", Entries{"PATH=/bin/"}, {"/bin//ls"}},
      {"first PATH counts", "ls", Entries{"PATH=/a", "PATH=/b"}, {"/a/ls"}},
      {"missing PATH uses the default", "ls", Entries{"HOME=/h"}, {"/bin/ls", "/usr/bin/ls"}},
      {"null envp uses the default", "ls", std::nullopt, {"/bin/ls", "/usr/bin/ls"}},
      {"name is case-sensitive",
       "ls",
       Entries{"Path=/x", "PATHX=/y", "PATH"},
       {"/bin/ls", "/usr/bin/ls"}},
      {"element at the length limit",
       "ls",
       Entries{"PATH=" + long_ok + ":/bin"},
       {long_ok + "/ls", "/bin/ls"}},
      {"element past the length limit skipped",
       "ls",
       Entries{"PATH=" + long_bad + ":/bin"},
       {"/bin/ls"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<EntryList> envp;
    if (c.envp) envp.emplace(*c.envp);
    zp::SearchCandidates candidates;
    ASSERT_EQ(zp::BuildSearchCandidates(c.file.c_str(), envp ? envp->get() : nullptr, &candidates),
              0);
    EXPECT_EQ(candidates.count, c.expected.size());
    // An empty result may come with or without an array; both are accepted as long as the count is
    // 0. When there is an array, count excludes its terminator.
    if (candidates.paths != nullptr) {
      EXPECT_EQ(candidates.paths[candidates.count], nullptr);
      EXPECT_EQ(ToVector(candidates.paths), c.expected);
    } else {
      EXPECT_TRUE(c.expected.empty());
    }
    zp::ReleaseSearchCandidates(&candidates);
    EXPECT_EQ(candidates.paths, nullptr);
  }
}

}  // namespace
