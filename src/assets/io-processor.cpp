#include "assets/io-processor.h"

namespace qm {
std::mutex& engine_lock() { static std::mutex m; return m; }
std::string& typed_buffer() { static std::string b; return b; }
bool& capitalise_next() { static bool b = false; return b; }
char& capitalise_context() { static char c = ' '; return c; }
void typed_buffer_backspace() {}
std::optional<ExpansionResult> expand_typed_text(std::string) { return std::nullopt; }
void reset_typed_buffer() {}
}  // namespace qm
