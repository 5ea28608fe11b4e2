// Stands in for the default browser in the Windows program's tests: appends each address it is
// given, one per line, to the file that TAMSO_TEST_OPENED names.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* record = std::getenv("TAMSO_TEST_OPENED");
  if (!record || argc < 2) return 2;
  std::FILE* file = std::fopen(record, "ab");
  if (!file) return 1;
  std::fprintf(file, "%s\n", argv[1]);
  return std::fclose(file) == 0 ? 0 : 1;
}
