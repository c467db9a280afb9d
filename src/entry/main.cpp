#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "entry/dll_search.h"
#include "entry/program.h"

int main(int argc, char** argv) {
  if (!entry::restrictDllSearch()) {
    entry::complain("cannot restrict where DLLs are loaded from");
    return 1;
  }
  // The program reads no configuration of its own, OpenSSL's included: a
  // system-wide openssl.cnf could otherwise load providers into the node.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  return entry::run(std::vector<std::string>(argv + 1, argv + argc));
}
