#include "base/testing/tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace basetest {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::ip::tcp;

Pem selfSigned(const std::string& ip) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("brisel test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:" + ip},
                            {NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  auto toText = [](BIO* b) {
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
  };
  BIO* c = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(c, x);
  BIO* k = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  Pem pem{toText(c), toText(k)};
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

TlsServer::TlsServer(const Pem& pem, Script script)
    : script_(std::move(script)),
      tls_(ssl::context::tls_server),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0)) {
  tls_.use_certificate_chain(asio::buffer(pem.cert));
  tls_.use_private_key(asio::buffer(pem.key), ssl::context::pem);
  asio::co_spawn(io_, accept(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

TlsServer::~TlsServer() {
  io_.stop();
  thread_.join();
}

std::string TlsServer::address() const {
  return "127.0.0.2:" + std::to_string(acceptor_.local_endpoint().port());
}

asio::awaitable<void> TlsServer::accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(base::use_nothrow);
    if (ec) co_return;
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> TlsServer::serve(tcp::socket socket) {
  beast::websocket::stream<ssl::stream<beast::tcp_stream>> ws(std::move(socket), tls_);
  auto [hec] =
      co_await ws.next_layer().async_handshake(ssl::stream_base::server, base::use_nothrow);
  if (hec) co_return;
  auto [aec] = co_await ws.async_accept(base::use_nothrow);
  if (aec) co_return;
  std::optional<base::WsMessage> got;
  for (;;) {
    for (const base::WsMessage& m : script_(got)) {
      ws.text(m.text);
      auto [wec, n] = co_await ws.async_write(asio::buffer(m.data), base::use_nothrow);
      if (wec) co_return;
    }
    beast::flat_buffer b;
    auto [rec, n] = co_await ws.async_read(b, base::use_nothrow);
    if (rec) co_return;
    got = base::WsMessage{ws.got_text(), beast::buffers_to_string(b.data())};
  }
}

}  // namespace basetest
