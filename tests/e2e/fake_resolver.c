/* Test-only preload for the end-to-end tests: names listed in QUORVANE_FAKE_PUBLIC_HOSTS
 * (comma-separated) resolve to the documentation address 203.0.113.7, so a link to a video site
 * passes the public-host rule on a machine without DNS; every other name goes to the real
 * resolver. It is never part of the application. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
typedef void (*freeaddrinfo_fn)(struct addrinfo*);

static int listed(const char* node) {
  const char* hosts = getenv("QUORVANE_FAKE_PUBLIC_HOSTS");
  if (!node || !hosts) return 0;
  size_t length = strlen(node);
  for (const char* at = hosts; *at;) {
    const char* end = strchr(at, ',');
    size_t n = end ? (size_t)(end - at) : strlen(at);
    if (n == length && strncmp(at, node, n) == 0) return 1;
    if (!end) break;
    at = end + 1;
  }
  return 0;
}

/* One block: the addrinfo, then its sockaddr, freed together. */
struct fake_entry {
  struct addrinfo info;
  struct sockaddr_in address;
  int fake_marker;
};
#define FAKE_MARKER 0x5eed

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  if (!listed(node)) {
    getaddrinfo_fn real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
    return real(node, service, hints, res);
  }
  struct fake_entry* entry = calloc(1, sizeof *entry);
  if (!entry) return EAI_MEMORY;
  entry->fake_marker = FAKE_MARKER;
  entry->address.sin_family = AF_INET;
  entry->address.sin_port = htons(service ? (unsigned short)atoi(service) : 0);
  inet_pton(AF_INET, "203.0.113.7", &entry->address.sin_addr);
  entry->info.ai_family = AF_INET;
  entry->info.ai_socktype = hints && hints->ai_socktype ? hints->ai_socktype : SOCK_STREAM;
  entry->info.ai_addrlen = sizeof entry->address;
  entry->info.ai_addr = (struct sockaddr*)&entry->address;
  *res = &entry->info;
  return 0;
}

void freeaddrinfo(struct addrinfo* res) {
  if (res && res->ai_next == NULL && res->ai_addr == (struct sockaddr*)&((struct fake_entry*)res)->address &&
      ((struct fake_entry*)res)->fake_marker == FAKE_MARKER) {
    free(res);
    return;
  }
  freeaddrinfo_fn real = (freeaddrinfo_fn)dlsym(RTLD_NEXT, "freeaddrinfo");
  real(res);
}
