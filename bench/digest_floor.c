/* The floor of hashing a file through reads of a fixed size: read(2) in
 * chunks of the given size, each fed to SHA-256 (or not, with "read-only"),
 * nothing else. Set beside `openssl dgst -sha256`, it shows what the read
 * size alone costs on a machine.
 *
 *   cc -O2 bench/digest_floor.c -o digest_floor -lcrypto
 *   ./digest_floor FILE 4096          # 4096-byte reads, hashed
 *   ./digest_floor FILE 4096 read-only
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s FILE READ_SIZE [read-only]\n", argv[0]);
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY);
  const size_t size = strtoul(argv[2], NULL, 10);
  const int hash = !(argc > 3 && strcmp(argv[3], "read-only") == 0);
  unsigned char* buffer = malloc(size);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (fd < 0 || size == 0 || buffer == NULL || context == NULL ||
      EVP_DigestInit_ex(context, EVP_sha256(), NULL) != 1) {
    perror("digest_floor");
    return 1;
  }
  ssize_t n;
  while ((n = read(fd, buffer, size)) > 0) {
    if (hash) EVP_DigestUpdate(context, buffer, (size_t)n);
  }
  if (n < 0) {
    perror("read");
    return 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  for (unsigned int i = 0; i < length; ++i) printf("%02x", digest[i]);
  printf("  %s\n", argv[1]);
  EVP_MD_CTX_free(context);
  free(buffer);
  return 0;
}
