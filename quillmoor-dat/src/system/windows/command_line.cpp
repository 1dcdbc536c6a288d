#include "quillmoor_dat/command_line.h"

#include <windows.h>
#include <shellapi.h>

namespace quillmoor::dat {
namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 to UTF-8, an unpaired surrogate written as the three bytes its value would take: not
// UTF-8, so the argument check refuses it as on Linux it refuses other bytes that are not.
std::string utf8_argument(const wchar_t* text) {
  std::string out;
  for (; *text != L'\0'; ++text) {
    const char32_t unit = static_cast<char16_t>(*text);
    if (unit >= 0xD800 && unit < 0xDC00 && text[1] >= 0xDC00 && text[1] < 0xE000) {
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char16_t>(text[1]) - 0xDC00));
      ++text;
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> command_line(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(utf8_argument(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

}  // namespace quillmoor::dat
