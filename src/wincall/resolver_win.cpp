// The DNS client's extended query and cache flush, both looked up in
// dnsapi.dll at run time: mingw-w64 declares neither, and Wine exports its
// DnsQueryEx as a stub only.
#include "wincall/resolver_win.h"

#include <array>
#include <cstring>
#include <string>

#include "reason/errors.h"
#include "wincall/calls_win.h"
#include "wincall/resolver.h"

namespace wincall {
namespace {

constexpr char kLibrary[] = "dnsapi.dll";
// Treat the name as fully qualified and bypass the resolver cache: the
// answer must come from the servers the policy table names.
constexpr ULONG64 kQueryOptions = DNS_QUERY_TREAT_AS_FQDN | DNS_QUERY_BYPASS_CACHE;

// A record list the DNS client returned, freed with its holder.
class Records {
 public:
  explicit Records(DNS_RECORDW* list) : list_(list) {}
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;
  ~Records() {
    if (list_) DnsFree(list_, DnsFreeRecordList);
  }
  const DNS_RECORDW* get() const { return list_; }

 private:
  DNS_RECORDW* list_;
};

}  // namespace

base::Result<std::vector<boost::asio::ip::address_v4>> queryWith(DnsQueryExProc proc,
                                                                 std::string_view name) {
  auto wideName = wide(name);
  if (!wideName) return wideName.error();
  DnsQueryRequest request{};
  request.version = kDnsQueryRequestVersion1;
  request.queryName = wideName->c_str();
  request.queryType = DNS_TYPE_A;
  request.queryOptions = kQueryOptions;
  DnsQueryResult result{};
  result.version = kDnsQueryResultsVersion1;

  const LONG status = proc(&request, &result, nullptr);
  const Records records(result.queryRecords);
  if (status != 0) return failure("DnsQueryEx " + std::string(name), status);
  if (result.queryStatus != 0) {
    return failure("DnsQueryEx " + std::string(name) + " status", result.queryStatus);
  }
  std::vector<boost::asio::ip::address_v4> out;
  for (const DNS_RECORDW* r = records.get(); r; r = r->pNext) {
    if (r->wType != DNS_TYPE_A) continue;
    // IP4_ADDRESS holds the address in network order.
    std::array<unsigned char, 4> bytes;
    std::memcpy(bytes.data(), &r->Data.A.IpAddress, bytes.size());
    out.emplace_back(bytes);
  }
  return out;
}

base::Error flushWith(FlushProc proc) {
  // A false result names its cause only through the thread's last error;
  // cleared first, a stale code from an earlier call is not taken for it.
  // Wine's flush is a VOID stub: its "result" is whatever it left in the
  // return register (non-zero, so "ok", under Wine 8 here).
  SetLastError(0);
  if (proc()) return {};
  if (const DWORD code = GetLastError()) return failure("DnsFlushResolverCache", code);
  return reason::refused("false");
}

base::Result<std::vector<boost::asio::ip::address_v4>> query(std::string_view name) {
  auto library = SystemLibrary::create(kLibrary);
  if (!library) return library.error();
  auto proc = library->procedure<DnsQueryExProc>("DnsQueryEx");
  if (!proc) return proc.error();
  return queryWith(*proc, name);
}

base::Error flush() {
  auto library = SystemLibrary::create(kLibrary);
  if (!library) return library.error();
  auto proc = library->procedure<FlushProc>("DnsFlushResolverCache");
  if (!proc) return proc.error();
  return flushWith(*proc);
}

}  // namespace wincall
