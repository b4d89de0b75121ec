/* Stand-in for a language-model server: writes its arguments, its working folder and the
 * API-key variable to the file named by TARVELIN_FAKE_LLM_RECORD (through a temporary name,
 * so that a reader never sees half of it), then waits to be killed. It ends by itself after
 * two minutes so that a failed test leaves nothing behind. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* record = getenv("TARVELIN_FAKE_LLM_RECORD");
  if (record && *record) {
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.part", record);
    FILE* f = fopen(tmp, "w");
    if (!f) return 3;
    for (int i = 1; i < argc; ++i) fprintf(f, "arg:%s\n", argv[i]);
    char cwd[4096];
    fprintf(f, "cwd:%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    const char* key = getenv("LLAMA_API_KEY");
    fprintf(f, "key:%s\n", key ? key : "(unset)");
    if (fclose(f) != 0 || rename(tmp, record) != 0) return 3;
  }
  for (int i = 0; i < 120; ++i) sleep(1);
  return 0;
}
