// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "record_access.h"
#include "support.h"

using zptest::MakeList;

TEST(ReleaseCStrArray, ReleasesEmptyListAndStringsBehindNull) {
  // Run under AddressSanitizer, a leak of the entries behind the null shows.
  ReleaseCStrArray(MakeList({}));
  ReleaseCStrArray(MakeList({"a", std::nullopt, "b"}));
}

// Every pointer field gets heap memory of its own, because the release frees what the record
// points to; a string literal here would be an invalid free.
TEST(DoneWithProcess, ReleasesLaunchParametersOnceAndKeepsState) {
  ProcessRecord r = zptest::NewRecord();
  r.executable = strdup("/bin/true");
  r.workingDirectory = strdup("/tmp");
  r.userName = strdup("nobody");
  r.groupName = strdup("nogroup");
  r.arguments = MakeList({"x"});
  r.environment = MakeList({"A=1"});
  r.stdHandles = MakeList({std::nullopt, "/dev/null"});
  r.priority = 25;
  r.fileMask = 022;
  r.processGroup = 7;
  r.exitCode = 3;
  r.lastError = 2;
  unix_DoneWithProcess(&r);
  // The second call finds the pointers already null. Had the first call left them set, this one
  // would free the same memory twice.
  unix_DoneWithProcess(&r);
  EXPECT_EQ(nullptr, r.executable);
  EXPECT_EQ(nullptr, r.workingDirectory);
  EXPECT_EQ(nullptr, r.userName);
  EXPECT_EQ(nullptr, r.groupName);
  EXPECT_EQ(nullptr, r.arguments);
  EXPECT_EQ(nullptr, r.environment);
  EXPECT_EQ(nullptr, r.stdHandles);
  EXPECT_EQ(25, r.priority);
  EXPECT_EQ(022, r.fileMask);
  EXPECT_EQ(7, r.processGroup);
  EXPECT_EQ(3, r.exitCode);
  EXPECT_EQ(2, r.lastError);
  EXPECT_EQ(1, r.alive);
  EXPECT_STREQ("0", r.pidText);
}

TEST(DoneWithProcess, AdoptedRecordIsLeftAlone) {
  ProcessRecord r = zptest::AdoptedRecord("123");
  // The copy keeps the pointer values too, so the byte comparison also notices a field that was
  // freed and nulled.
  ProcessRecord before = r;
  unix_DoneWithProcess(&r);
  EXPECT_EQ(0, std::memcmp(&before, &r, sizeof r));
}

// Leading whitespace, a sign and trailing text are handled as atoi does, but a number outside int
// gives 0. Cut to 32 bits, "4294967297" (2^32 + 1) and "-4294967295" would both become 1, a
// valid-looking id; INT_MAX and INT_MIN themselves still pass.
TEST(ReadPid, FollowsAtoiButNeverWraps) {
  struct Case {
    const char *text;
    int pid;
  } cases[] = {
      {"0", 0},
      {"-1", -1},
      {"1234", 1234},
      {"  42abc", 42},
      {"+7", 7},
      {"\t\n12", 12},
      {"abc", 0},
      {"", 0},
      {"2147483647", INT_MAX},
      {"2147483648", 0},
      {"4294967297", 0},
      {"-2147483648", INT_MIN},
      {"-4294967295", 0},
      {"99999999999999999999999", 0},
  };
  for (const Case &c : cases) {
    ProcessRecord r = zptest::AdoptedRecord(c.text);
    EXPECT_EQ(c.pid, zp::ReadPid(&r)) << "pidText \"" << c.text << "\"";
  }
}

TEST(PidText, StoreAndLoadRoundTrip) {
  ProcessRecord r = zptest::NewRecord();
  char text[ZP_PID_TEXT_SIZE];
  for (int value : {-1, 7, 12, 4194304, INT_MAX}) {
    // A fresh record for each value keeps digits of the previous one from affecting the result.
    r = zptest::NewRecord();
    zp::StorePidNumber(&r, value);
    zp::LoadPidText(&r, text);
    EXPECT_EQ(std::to_string(value), text);
  }
  // Text that is too long is cut, not refused: of 200 nines the first 127 come back, followed by
  // the terminator.
  std::string longText(200, '9');
  zp::StorePidText(&r, longText.c_str());
  zp::LoadPidText(&r, text);
  EXPECT_EQ(longText.substr(0, 127), text);
}

TEST(PidText, ReaderSeesOldOrNewTextWhole) {
  // One writer replaces "0" with an id while a reader loads it; every text the
  // reader sees is one of the two. ThreadSanitizer checks the accesses.
  for (int round = 0; round < 2000; round++) {
    ProcessRecord r = zptest::NewRecord();
    std::thread writer([&] { zp::StorePidNumber(&r, 1234567); });
    char text[ZP_PID_TEXT_SIZE];
    for (int i = 0; i < 20; i++) {
      zp::LoadPidText(&r, text);
      std::string seen = text;
      // Either text may appear, since nothing orders the two threads; a partial one such as "123"
      // fails.
      ASSERT_TRUE(seen == "0" || seen == "1234567") << seen;
    }
    // The writer uses r by reference, so it has to end before r goes out of scope.
    writer.join();
  }
}
