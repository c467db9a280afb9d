// Name Resolution Policy Table rules as registry keys: written with exactly
// the five values Windows' DNS client reads for a rule that sends a namespace
// to generic DNS servers, listed with their display name and comment.
#include "wincall/nrpt_win.h"

#include <cstdint>
#include <string>
#include <utility>

#include "wincall/calls_win.h"

namespace wincall {
namespace {

constexpr DWORD kRuleVersion = 1;
constexpr DWORD kGenericServers = 8;  // ConfigOptions: the rule names generic DNS servers
constexpr int kReadAttempts = 8;      // for a value that keeps growing between size and read

// An open registry key, closed with its holder.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  HKEY get() const { return key_; }
  HKEY* out() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

base::Error checkKey(std::string_view key) {
  if (key.empty() || key.find('\\') != std::string_view::npos) {
    return failure("rule key " + std::string(key) + " (not one sub-key)", kInvalidParameter);
  }
  return {};
}

base::Result<std::wstring> keyPath(std::string_view base, std::string_view key) {
  if (auto err = checkKey(key)) return err;
  std::string path(base);
  path += '\\';
  path += key;
  return wide(path);
}

base::Error setValue(HKEY key, const wchar_t* name, DWORD type, const void* data,
                     std::size_t size) {
  const LSTATUS status =
      RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
  if (status != ERROR_SUCCESS) return failure("RegSetValueEx " + narrow(name), status);
  return {};
}

base::Error setDword(HKEY key, const wchar_t* name, DWORD value) {
  return setValue(key, name, REG_DWORD, &value, sizeof value);
}

// REG_SZ and REG_MULTI_SZ data: the text (or the one entry) with its
// terminating NULs, which the caller has appended.
base::Error setText(HKEY key, const wchar_t* name, DWORD type, const std::wstring& text) {
  return setValue(key, name, type, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

// A value of text type (plain or expandable, not expanded) up to its first
// NUL; empty when missing or of another type.
base::Result<std::string> readText(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (status == ERROR_FILE_NOT_FOUND) return std::string();
    if (status != ERROR_SUCCESS) return failure("RegQueryValueEx " + narrow(name), status);
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::string();
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
    if (status == ERROR_MORE_DATA) {
      size = got;
      status = ERROR_SUCCESS;
      continue;
    }
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) continue;
    buf.resize(got / sizeof(wchar_t));
    return narrow(std::wstring_view(buf.c_str()));
  }
  return failure("RegQueryValueEx " + narrow(name), ERROR_MORE_DATA);
}

}  // namespace

base::Error writeRuleAt(std::string_view base, std::string_view key, std::string_view nameSpace,
                        std::string_view server, std::string_view displayName) {
  // Every text is converted before the key is made, so bad input leaves the
  // registry as it was.
  auto path = keyPath(base, key);
  if (!path) return path.error();
  auto serverText = wide(server);
  if (!serverText) return serverText.error();
  auto displayText = wide(displayName);
  if (!displayText) return displayText.error();
  auto names = wide(nameSpace);
  if (!names) return names.error();
  names->push_back(L'\0');  // the list's one entry; setText adds the list's end

  Key rule;
  const LSTATUS status =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, path->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE, nullptr, rule.out(), nullptr);
  if (status != ERROR_SUCCESS) return failure("RegCreateKeyEx " + std::string(key), status);
  if (auto err = setDword(rule.get(), L"Version", kRuleVersion)) return err;
  if (auto err = setDword(rule.get(), L"ConfigOptions", kGenericServers)) return err;
  if (auto err = setText(rule.get(), L"GenericDNSServers", REG_SZ, *serverText)) return err;
  if (auto err = setText(rule.get(), L"DisplayName", REG_SZ, *displayText)) return err;
  return setText(rule.get(), L"Name", REG_MULTI_SZ, *names);
}

RuleListing rulesAt(std::string_view base) {
  RuleListing out;
  auto basePath = wide(base);
  if (!basePath) {
    out.err = basePath.error();
    return out;
  }
  Key table;
  LSTATUS status =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, basePath->c_str(), 0, KEY_ENUMERATE_SUB_KEYS, table.out());
  if (status == ERROR_FILE_NOT_FOUND) return out;
  if (status != ERROR_SUCCESS) {
    out.err = failure("RegOpenKeyEx " + std::string(base), status);
    return out;
  }

  std::vector<std::wstring> names;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];  // a key name has at most 255 characters
    DWORD length = static_cast<DWORD>(std::size(name));
    status = RegEnumKeyExW(table.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) {
      out.err = failure("RegEnumKeyEx", status);
      return out;
    }
    names.emplace_back(name, length);
  }

  for (const auto& name : names) {
    Key rule;
    status = RegOpenKeyExW(table.get(), name.c_str(), 0, KEY_QUERY_VALUE, rule.out());
    if (status == ERROR_FILE_NOT_FOUND) continue;  // gone since it was listed
    if (status != ERROR_SUCCESS) {
      out.err = failure("RegOpenKeyEx " + narrow(name), status);
      return out;
    }
    auto title = readText(rule.get(), L"DisplayName");
    if (!title) {
      out.err = title.error();
      return out;
    }
    auto note = readText(rule.get(), L"Comment");
    if (!note) {
      out.err = note.error();
      return out;
    }
    out.rules.push_back(Rule{narrow(name), std::move(*title), std::move(*note)});
  }
  return out;
}

base::Error deleteRuleAt(std::string_view base, std::string_view key) {
  auto path = keyPath(base, key);
  if (!path) return path.error();
  const LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path->c_str());
  if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return {};
  return failure("RegDeleteKey " + std::string(key), status);
}

base::Error writeRule(std::string_view key, std::string_view nameSpace, std::string_view server,
                      std::string_view displayName) {
  return writeRuleAt(kPolicyPath, key, nameSpace, server, displayName);
}

RuleListing rules() { return rulesAt(kPolicyPath); }

base::Error deleteRule(std::string_view key) { return deleteRuleAt(kPolicyPath, key); }

}  // namespace wincall
