// The extended DNS query of the DNS client (dnsapi.dll), which mingw-w64's
// windns.h does not declare. The layouts are those Microsoft documents for
// DNS_QUERY_REQUEST (version 1), DNS_QUERY_RESULT (version 1) and
// DnsQueryEx; only what this library uses is named. Windows only, private to
// wincall.
#pragma once

// clang-format off
#include <winsock2.h>  // before windows.h, for Asio
#include <windows.h>
// clang-format on
#include <windns.h>

#include <cstddef>

namespace wincall {

inline constexpr ULONG kDnsQueryRequestVersion1 = 1;
inline constexpr ULONG kDnsQueryResultsVersion1 = 1;

// DNS_QUERY_REQUEST, version 1.
struct DnsQueryRequest {
  ULONG version;
  PCWSTR queryName;
  WORD queryType;
  ULONG64 queryOptions;
  void* dnsServerList;  // PDNS_ADDR_ARRAY; none: the system's servers
  ULONG interfaceIndex;
  void* completionRoutine;  // PDNS_QUERY_COMPLETION_ROUTINE; none: synchronous
  void* queryContext;
};

// DNS_QUERY_RESULT, version 1. The records are the wide (UTF-16) form and
// are freed with DnsFree(..., DnsFreeRecordList).
struct DnsQueryResult {
  ULONG version;
  LONG queryStatus;  // DNS_STATUS
  ULONG64 queryOptions;
  DNS_RECORDW* queryRecords;
  void* reserved;
};

// DNS_STATUS WINAPI DnsQueryEx(PDNS_QUERY_REQUEST, PDNS_QUERY_RESULT,
// PDNS_QUERY_CANCEL); the cancel handle is only for asynchronous queries.
using DnsQueryExProc = LONG(WINAPI*)(const DnsQueryRequest*, DnsQueryResult*, void*);

// The documented x64 layouts.
static_assert(sizeof(DnsQueryRequest) == 64 && offsetof(DnsQueryRequest, queryOptions) == 24 &&
              offsetof(DnsQueryRequest, interfaceIndex) == 40);
static_assert(sizeof(DnsQueryResult) == 32 && offsetof(DnsQueryResult, queryRecords) == 16);

}  // namespace wincall
