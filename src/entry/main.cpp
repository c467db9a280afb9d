#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "entry/program.h"

int main(int argc, char** argv) {
  // The program reads no configuration of its own, OpenSSL's included: a
  // system-wide openssl.cnf could otherwise load providers into the node.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  return entry::run(std::vector<std::string>(argv + 1, argv + argc));
}
