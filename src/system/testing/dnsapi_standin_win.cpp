// Test-only: a stand-in for dnsapi.dll whose DnsQueryEx does what the DNS
// client does for a name the Name Resolution Policy Table covers: it finds
// the rule in the registry whose namespace is the longest suffix of the
// name, asks that rule's generic DNS server over UDP, and hands back the A
// records of the answer. A name no rule covers fails with 9003 (the name
// does not exist): the test's machine has no other resolver to ask. Its
// DnsFlushResolverCache returns TRUE (Wine's is a VOID stub). Every other
// export forwards to Wine's own DLL under another name
// (dnsapi_standin.def, completed by the build); the record list handed back
// is made by that DLL's DnsRecordSetCopyEx, so DnsFree frees it.
//
// Synchronous queries of request and result version 1 only; a completion
// routine fails with 50 (not supported), other bad arguments with 87.
//
// Each call appends one line to the stand-ins' log (standin_win.h):
//   DnsQueryEx name=N type=T options=0xO server=S -> CODE [A...]
//   DnsFlushResolverCache -> 1
// clang-format off
#include <winsock2.h>  // before windows.h
#include <windows.h>
#include <ws2tcpip.h>
// clang-format on
#include <windns.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "system/testing/standin_win.h"
#include "wincall/dns_query_win.h"
#include "wincall/nrpt_win.h"

namespace {

using wincall::DnsQueryRequest;
using wincall::DnsQueryResult;

constexpr DWORD kGenericServers = 0x8;  // ConfigOptions: the rule names DNS servers
constexpr DWORD kAnswerWait = 2000;     // milliseconds for the server's answer
constexpr std::size_t kMaxAnswer = 4096;

std::string narrow(const wchar_t* text) {
  std::string out;
  for (; *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

std::string lower(std::string text) {
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

// The text value `name` of `key`, or empty. REG_MULTI_SZ entries come back
// separated by NUL characters.
std::wstring textValue(HKEY key, const wchar_t* name) {
  wchar_t buf[1024];
  DWORD type = 0, size = sizeof buf - sizeof(wchar_t);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_MULTI_SZ)) {
    return {};
  }
  std::wstring out(buf, size / sizeof(wchar_t));
  while (!out.empty() && out.back() == L'\0') out.pop_back();
  return out;
}

DWORD dwordValue(HKEY key, const wchar_t* name) {
  DWORD value = 0, type = 0, size = sizeof value;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD) {
    return 0;
  }
  return value;
}

// The generic DNS server of the rule whose namespace is the longest suffix
// of `name` (a namespace ".zone" covers every name below "zone").
std::optional<std::string> serverFor(const std::string& name) {
  const std::string path(wincall::kPolicyPath);
  HKEY base = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &base) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::string> best;
  std::size_t bestLength = 0;
  wchar_t keyName[256];
  for (DWORD i = 0;; ++i) {
    DWORD length = static_cast<DWORD>(std::size(keyName));
    if (RegEnumKeyExW(base, i, keyName, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    HKEY rule = nullptr;
    if (RegOpenKeyExW(base, keyName, 0, KEY_READ, &rule) != ERROR_SUCCESS) continue;
    const std::wstring spaces = textValue(rule, L"Name");
    const std::wstring server = textValue(rule, L"GenericDNSServers");
    const bool serves = (dwordValue(rule, L"ConfigOptions") & kGenericServers) && !server.empty();
    RegCloseKey(rule);
    if (!serves) continue;
    for (std::size_t at = 0; at < spaces.size();) {
      std::size_t end = spaces.find(L'\0', at);
      if (end == std::wstring::npos) end = spaces.size();
      const std::string space = lower(narrow(spaces.substr(at, end - at).c_str()));
      at = end + 1;
      const bool covers = space.size() > 1 && space[0] == '.' && name.size() > space.size() &&
                          name.compare(name.size() - space.size(), space.size(), space) == 0;
      if (covers && space.size() > bestLength) {
        bestLength = space.size();
        // The first of a ";"-separated list.
        const std::string all = narrow(server.c_str());
        best = all.substr(0, all.find(';'));
      }
    }
  }
  RegCloseKey(base);
  return best;
}

std::vector<std::uint8_t> question(std::uint16_t id, const std::string& name, WORD type) {
  std::vector<std::uint8_t> q = {
      std::uint8_t(id >> 8), std::uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::size_t at = 0; at < name.size();) {
    std::size_t end = name.find('.', at);
    if (end == std::string::npos) end = name.size();
    q.push_back(static_cast<std::uint8_t>(end - at));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(at),
             name.begin() + static_cast<std::ptrdiff_t>(end));
    at = end + 1;
  }
  q.insert(q.end(), {0, std::uint8_t(type >> 8), std::uint8_t(type), 0, 1});
  return q;
}

// Past a (possibly compressed) name at `at`; 0 when it runs off the end.
std::size_t skipName(const std::vector<std::uint8_t>& m, std::size_t at) {
  while (at < m.size()) {
    const std::uint8_t len = m[at];
    if (len == 0) return at + 1;
    if ((len & 0xC0) == 0xC0) return at + 2 <= m.size() ? at + 2 : 0;
    at += 1 + len;
  }
  return 0;
}

struct Answer {
  DWORD status = 0;
  std::vector<std::pair<IP4_ADDRESS, DWORD>> a;  // address (network order), TTL
};

// Asks `server` port 53 for `name`; the status as the DNS client gives it.
Answer ask(const std::string& server, const std::string& name, WORD type) {
  Answer out;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  if (inet_pton(AF_INET, server.c_str(), &to.sin_addr) != 1) {
    out.status = ERROR_INVALID_PARAMETER;
    return out;
  }
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  const std::uint16_t id = static_cast<std::uint16_t>(GetTickCount64() ^ GetCurrentThreadId());
  const auto q = question(id, name, type);
  std::vector<std::uint8_t> m(kMaxAnswer);
  int got = -1;
  if (s != INVALID_SOCKET &&
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&kAnswerWait),
                 sizeof kAnswerWait) == 0 &&
      sendto(s, reinterpret_cast<const char*>(q.data()), static_cast<int>(q.size()), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to) == static_cast<int>(q.size())) {
    got = recv(s, reinterpret_cast<char*>(m.data()), static_cast<int>(m.size()), 0);
  }
  const int error = WSAGetLastError();
  if (s != INVALID_SOCKET) closesocket(s);
  WSACleanup();
  if (got < 0) {
    out.status = error == WSAETIMEDOUT ? ERROR_TIMEOUT : static_cast<DWORD>(error);
    return out;
  }
  m.resize(static_cast<std::size_t>(got));
  if (m.size() < 12 || m[0] != q[0] || m[1] != q[1] || !(m[2] & 0x80)) {
    out.status = DNS_ERROR_BAD_PACKET;
    return out;
  }
  if (const int rcode = m[3] & 0x0F) {
    out.status = DNS_ERROR_RESPONSE_CODES_BASE + rcode;  // 9003 for a name that does not exist
    return out;
  }
  const unsigned questions = m[4] << 8 | m[5], answers = m[6] << 8 | m[7];
  std::size_t at = 12;
  for (unsigned i = 0; i < questions && at; ++i) {
    at = skipName(m, at);
    at = at && at + 4 <= m.size() ? at + 4 : 0;
  }
  for (unsigned i = 0; i < answers && at; ++i) {
    at = skipName(m, at);
    if (!at || at + 10 > m.size()) break;
    const unsigned rtype = m[at] << 8 | m[at + 1];
    const DWORD ttl = DWORD(m[at + 4]) << 24 | DWORD(m[at + 5]) << 16 | m[at + 6] << 8 | m[at + 7];
    const std::size_t length = m[at + 8] << 8 | m[at + 9];
    at += 10;
    if (at + length > m.size()) break;
    if (rtype == DNS_TYPE_A && length == 4) {
      IP4_ADDRESS address;
      std::memcpy(&address, &m[at], 4);
      out.a.emplace_back(address, ttl);
    }
    at += length;
  }
  if (out.a.empty()) out.status = DNS_INFO_NO_RECORDS;
  return out;
}

// The A records as the DNS client's own list, made by Wine's copy.
DNS_RECORDW* records(const wchar_t* name, const Answer& answer) {
  using CopyProc = PDNS_RECORD(WINAPI*)(PDNS_RECORD, DNS_CHARSET, DNS_CHARSET);
  HMODULE self = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&records), &self);
  const auto copy = reinterpret_cast<CopyProc>(
      reinterpret_cast<void (*)()>(GetProcAddress(self, "DnsRecordSetCopyEx")));
  if (!copy || answer.a.empty()) return nullptr;
  std::vector<DNS_RECORDW> list(answer.a.size());
  std::wstring owner(name);
  for (std::size_t i = 0; i < list.size(); ++i) {
    DNS_RECORDW& r = list[i];
    r.pNext = i + 1 < list.size() ? &list[i + 1] : nullptr;
    r.pName = owner.data();
    r.wType = DNS_TYPE_A;
    r.wDataLength = sizeof(DNS_A_DATA);
    r.Flags.S.Section = DnsSectionAnswer;
    r.Flags.S.CharSet = DnsCharSetUnicode;
    r.dwTtl = answer.a[i].second;
    r.Data.A.IpAddress = answer.a[i].first;
  }
  return reinterpret_cast<DNS_RECORDW*>(
      copy(reinterpret_cast<PDNS_RECORD>(list.data()), DnsCharSetUnicode, DnsCharSetUnicode));
}

std::string addresses(const Answer& answer) {
  std::string out;
  for (const auto& [address, ttl] : answer.a) {
    char text[INET_ADDRSTRLEN];
    in_addr in;
    in.s_addr = address;
    inet_ntop(AF_INET, &in, text, sizeof text);
    out += std::string(" ") + text;
  }
  return out;
}

}  // namespace

extern "C" {

LONG WINAPI standinDnsQueryEx(const DnsQueryRequest* request, DnsQueryResult* result,
                              void* cancel) {
  (void)cancel;  // only for asynchronous queries
  if (!request || !result || request->version != wincall::kDnsQueryRequestVersion1 ||
      result->version != wincall::kDnsQueryResultsVersion1 || !request->queryName ||
      !*request->queryName) {
    sys::standin::record("DnsQueryEx (bad arguments) -> 87");
    return ERROR_INVALID_PARAMETER;
  }
  const std::string name = lower(narrow(request->queryName));
  char options[32];
  std::snprintf(options, sizeof options, "0x%llx",
                static_cast<unsigned long long>(request->queryOptions));
  std::string line = "DnsQueryEx name=" + name + " type=" + std::to_string(request->queryType) +
                     " options=" + options;
  if (request->completionRoutine) {
    sys::standin::record(line + " (asynchronous) -> 50");
    return ERROR_NOT_SUPPORTED;
  }
  result->queryRecords = nullptr;
  Answer answer;
  const auto server = serverFor(name);
  if (!server) {
    answer.status = DNS_ERROR_RCODE_NAME_ERROR;
    line += " server=none";
  } else {
    answer = ask(*server, name, request->queryType);
    line += " server=" + *server;
    if (!answer.status) result->queryRecords = records(request->queryName, answer);
  }
  result->queryStatus = static_cast<LONG>(answer.status);
  sys::standin::record(line + " -> " + std::to_string(answer.status) + addresses(answer));
  return static_cast<LONG>(answer.status);
}

BOOL WINAPI standinDnsFlushResolverCache() {
  sys::standin::record("DnsFlushResolverCache -> 1");
  return TRUE;
}

}  // extern "C"
