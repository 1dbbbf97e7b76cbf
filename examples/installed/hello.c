/* SPDX-License-Identifier: Apache-2.0 */
/* Runs `sh -c 'exit 3'` through the installed library and prints its exit code. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zp-process/unix_process.h>

/* Launches a shell with a two-item argument list, waits for it, and returns 0 only when the
   recorded exit code is 3. */
static CStrArray *List(size_t length, const char *const *items) {
  /* The extra slot, zeroed by calloc, ends the list in a null item. */
  CStrArray *list = calloc(1, sizeof(CStrArray) + (length + 1) * sizeof(char *));
  list->length = length;
  for (size_t i = 0; i < length; i++) list->items[i] = strdup(items[i]);
  return list;
}

int main(void) {
  ProcessRecord record = {.pidText = "0", .alive = 1};
  CStrArray *args = List(2, (const char *const[]){"-c", "exit 3"});
  ResultCode rc = unix_CreateProcess("/bin/sh", args, NULL, NULL, 20, NULL, 022, NULL, NULL, 0,
                                     &record);
  /* Only the launch needs the list, so releasing it before the check covers both outcomes. */
  ReleaseCStrArray(args);
  if (rc != RESULT_OK) {
    fprintf(stderr, "launch failed: result %d, detail %d\n", rc, record.lastError);
    return 1;
  }
  unix_WaitForProcessTermination(&record);
  printf("pid %s exited with %d\n", record.pidText, record.exitCode);
  return record.exitCode == 3 ? 0 : 1;
}
