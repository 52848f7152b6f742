/* The least a client can do for one GET: connect, send the request with
 * "Connection: close", then receive into one reused 256 KiB buffer (httpget's
 * receive size) until the server closes, writing each piece to OUTPUT when one
 * is named. No parsing and no framing: what it reaches against nginx is the
 * most any HTTP client can reach against the same server and output, which
 * iperf3 (a different sender, no output) does not tell.
 *
 *   bench_plain_get PORT PATH [OUTPUT]
 *
 * Prints "bytes=N wall_s=S" (the whole answer, header block and chunk framing
 * included; OUTPUT gets the same bytes).
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { BufferBytes = 256 * 1024 };

static double wall_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s PORT PATH [OUTPUT]\n", argv[0]);
    return 2;
  }
  const int port = atoi(argv[1]);
  char* buffer = malloc(BufferBytes);
  char request[2048];
  const int request_length =
      snprintf(request, sizeof request,
               "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", argv[2]);
  if (buffer == NULL || port <= 0 || request_length <= 0 ||
      (size_t)request_length >= sizeof request) {
    fprintf(stderr, "bad arguments\n");
    return 2;
  }

  const double t0 = wall_seconds();
  const int out = argc == 4 ? open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
  if (argc == 4 && out < 0) {
    perror(argv[3]);
    return 1;
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0 ||
      send(fd, request, (size_t)request_length, 0) != request_length) {
    perror("connect");
    return 1;
  }
  long long total = 0;
  for (;;) {
    const ssize_t n = recv(fd, buffer, BufferBytes, 0);
    if (n < 0) {
      perror("recv");
      return 1;
    }
    if (n == 0)
      break;
    total += n;
    for (ssize_t done = 0; out >= 0 && done < n;) {
      const ssize_t w = write(out, buffer + done, (size_t)(n - done));
      if (w <= 0) {
        perror("write");
        return 1;
      }
      done += w;
    }
  }
  close(fd);
  if (out >= 0)
    close(out);
  printf("bytes=%lld wall_s=%.6f\n", total, wall_seconds() - t0);
  free(buffer);
  return 0;
}
