/* The libcurl side of the snapshot rate, shaped like SnapshotIdHTTP.cpp: COUNT
 * sequential GETs of one small file, a new connection for each (FRESH_CONNECT
 * and FORBID_REUSE), every body taken into memory and, when DIR is given,
 * written to a file of its own there. Same warm-up, same checks, same output.
 *
 *   bench_snapshot_curl URL COUNT [DIR]
 *
 * An https URL is checked against the CA file named by BENCH_CAFILE, with a
 * full handshake for every connection (no session reuse), as the other side.
 */
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

enum { WarmUpFetches = 20 };

/* A body in memory. Like the other side's fresh memory stream, it starts
 * empty for every fetch. */
struct body {
  char* data;
  size_t size;
  size_t capacity;
};

static size_t take_bytes(char* ptr, size_t size, size_t nmemb, void* userdata) {
  struct body* b = userdata;
  const size_t n = size * nmemb;
  if (b->size + n > b->capacity) {
    size_t cap = b->capacity ? b->capacity * 2 : 16384;
    while (cap < b->size + n)
      cap *= 2;
    char* p = realloc(b->data, cap);
    if (p == NULL)
      return 0;
    b->data = p;
    b->capacity = cap;
  }
  memcpy(b->data + b->size, ptr, n);
  b->size += n;
  return n;
}

static double cpu_seconds(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

static double wall_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void save_body(const char* dir, int index, const struct body* b) {
  char path[4096];
  snprintf(path, sizeof path, "%s/snap-%05d.jpg", dir, index);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    fprintf(stderr, "cannot create %s: %s\n", path, strerror(errno));
    exit(1);
  }
  const char* data = b->data;
  size_t left = b->size;
  while (left > 0) {
    const ssize_t n = write(fd, data, left);
    if (n <= 0) {
      fprintf(stderr, "cannot write %s: %s\n", path, strerror(errno));
      exit(1);
    }
    data += n;
    left -= (size_t)n;
  }
  close(fd);
}

static void fetch_one(CURL* curl, const char* dir, int index, long long* expected) {
  struct body b = {NULL, 0, 0};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &b);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK || status != 200 || b.size == 0 ||
      (*expected >= 0 && (long long)b.size != *expected)) {
    fprintf(stderr, "fetch %d: %s, status %ld, %zu bytes\n", index, curl_easy_strerror(rc), status,
            b.size);
    exit(1);
  }
  *expected = (long long)b.size;
  if (dir != NULL)
    save_body(dir, index, &b);
  free(b.data);
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s URL COUNT [DIR]\n", argv[0]);
    return 2;
  }
  const char* url = argv[1];
  const int count = atoi(argv[2]);
  const char* dir = argc == 4 ? argv[3] : NULL;
  if (count <= 0) {
    fprintf(stderr, "COUNT must be positive\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  if (curl == NULL)
    return 1;
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_bytes);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  const char* ca_file = getenv("BENCH_CAFILE");
  if (ca_file != NULL && *ca_file != '\0') {
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file);
    curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }

  long long size = -1;
  for (int i = 0; i < WarmUpFetches; ++i)
    fetch_one(curl, NULL, i, &size);

  const double cpu0 = cpu_seconds();
  const double wall0 = wall_seconds();
  for (int i = 0; i < count; ++i)
    fetch_one(curl, dir, i, &size);
  const double wall = wall_seconds() - wall0;
  const double cpu = cpu_seconds() - cpu0;
  printf("fetches=%d bytes=%lld wall_s=%.6f cpu_s=%.6f\n", count, size, wall, cpu);

  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return 0;
}
