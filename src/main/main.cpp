// Quillmate's entry point. The start-up sequence, the GUI loop and the
// expansion pieces are not wired in yet; until they are, the program says so.
#include <cstdio>

int main() {
  std::puts("Quillmate: the program's start-up is not built yet; run ./scripts/test.sh for what exists.");
  return 0;
}
