// GBK <-> UTF-8 on Win32 through UTF-16, with code page 936 for GBK.
#include <algorithm>

#include "windows_internal.h"

namespace kelpra {

namespace {

constexpr UINT kGbkCodePage = 936;

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::optional<std::wstring> ToWide(UINT code_page, std::string_view text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int length =
      MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(length), L'\0');
  if (MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(),
                          length) != length) {
    return std::nullopt;
  }
  return wide;
}

// A character without a form in the target is a failure, never a stand-in
// ('?' or a look-alike): a converted path must name the same file.
std::optional<std::string> FromWide(UINT code_page, const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int size = static_cast<int>(wide.size());
  const DWORD flags = code_page == CP_UTF8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL defaulted = FALSE;
  BOOL* defaulted_out = code_page == CP_UTF8 ? nullptr : &defaulted;
  const int length =
      WideCharToMultiByte(code_page, flags, wide.data(), size, nullptr, 0, nullptr, defaulted_out);
  if (length <= 0 || defaulted) return std::nullopt;
  std::string text(static_cast<size_t>(length), '\0');
  if (WideCharToMultiByte(code_page, flags, wide.data(), size, text.data(), length, nullptr,
                          defaulted_out) != length ||
      defaulted) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::string> Convert(UINT from, UINT to, std::string_view text) {
  if (IsAscii(text)) return std::string(text);
  const std::optional<std::wstring> wide = ToWide(from, text);
  if (!wide) return std::nullopt;
  return FromWide(to, *wide);
}

// Code page 936 alone takes the single byte 0x80 for the euro sign; GBK
// proper (and GB18030, its POSIX form) has no such character. Refused here
// too, so a text converts alike on every platform.
bool HasLoneEuro(const std::string& gbk) {
  for (size_t at = 0; at < gbk.size(); at += GbkCharLength(gbk.c_str() + at)) {
    if (static_cast<unsigned char>(gbk[at]) == 0x80) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> GbkToUtf8(std::string_view gbk) {
  if (HasLoneEuro(std::string(gbk))) return std::nullopt;
  return Convert(kGbkCodePage, CP_UTF8, gbk);
}

std::optional<std::string> Utf8ToGbk(std::string_view utf8) {
  std::optional<std::string> gbk = Convert(CP_UTF8, kGbkCodePage, utf8);
  if (gbk && HasLoneEuro(*gbk)) return std::nullopt;
  return gbk;
}

}  // namespace kelpra
