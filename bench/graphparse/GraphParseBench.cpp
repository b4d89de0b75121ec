// The graph document of a large inline table: generates a graph whose inlineTable holds
// R rows of C ten-character cells (1,000,000 x 4 unless told), then, in a fresh child process
// per measure, reads it as the console does (bytes, then the decoded text, then the parse) and
// prints the peak memory of that process and the time of the parse alone.
//
//   tarvelin_graph_parse_bench [rows [columns [folder]]]
//
// Peak memory is the child's ru_maxrss, which holds the file's bytes, its decoded text and the
// document; it is given in MB and as a multiple of the file's size.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/GraphFile.h"
#include "foundation/XMLNode.h"

namespace {

std::string cell(long row, int column) {
  // Ten characters that differ from cell to cell, as real data does.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%09ld", char('a' + column % 26), (row * 7919L + column * 104729L) % 1000000000L);
  return buf;
}

bool generate(const std::string& path, long rows, int columns) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fputs("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TARVELIN version='4.2'>\n<GlobalParameters/>\n<ACTIONS>\n", f);
  std::fputs("<inlineTable idx='1'>\n<ColumnNames>", f);
  for (int c = 0; c < columns; ++c) std::fprintf(f, "<c>col%d</c>", c + 1);
  std::fputs("</ColumnNames>\n<Rows>\n", f);
  std::string line;
  for (long r = 0; r < rows; ++r) {
    line = " <r>";
    for (int c = 0; c < columns; ++c) line += "<c>" + cell(r, c) + "</c>";
    line += "</r>\n";
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fputs("</Rows>\n</inlineTable>\n<RunToFinishLine idx='2'/>\n</ACTIONS>\n<CONNECTORS>\n"
             "<c idxSrc='1' idxDest='2' idxPinOut='0' idxPinIn='0'/>\n</CONNECTORS>\n</TARVELIN>\n",
             f);
  return std::fclose(f) == 0;
}

long peakKiB() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The child: one read, decode and parse; prints "<parse seconds> <peak KiB> <rows seen>".
int measure(const char* path) {
  QFile f(QString::fromLocal8Bit(path));
  if (!f.open(QIODevice::ReadOnly)) return 1;
  QByteArray bytes = f.readAll();
  const QString text = decodeGraphFileText(bytes, nullptr);
  const auto start = std::chrono::steady_clock::now();
  XMLResults r;
  XMLNode root = XMLNode::parseString(reinterpret_cast<const char16_t*>(text.utf16()), u"TARVELIN", &r);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int rows = root.getChildNode(u"ACTIONS").getChildNode(u"inlineTable").getChildNode(u"Rows").nChildNode();
  std::printf("%.4f %ld %d\n", seconds, peakKiB(), rows);
  return r.error == eXMLErrorNone ? 0 : 2;
}

bool runChild(const char* self, const std::string& path, double* seconds, long* kib, int* rows) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    execl(self, self, "--measure", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[256] = {0};
  size_t got = 0;
  ssize_t n;
  while ((n = read(fds[0], buf + got, sizeof buf - 1 - got)) > 0) got += size_t(n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::sscanf(buf, "%lf %ld %d", seconds, kib, rows) == 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--measure") return measure(argv[2]);
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int columns = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::string folder = argc > 3 ? argv[3] : "/tmp";
  const std::string path = folder + "/graph_parse_bench_" + std::to_string(rows) + "x" + std::to_string(columns) + ".tarvelin";
  if (!generate(path, rows, columns)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  const long fileBytes = long(QFile(QString::fromStdString(path)).size());
  std::vector<double> times;
  long peak = 0;
  for (int i = 0; i < 5; ++i) {
    double s = 0;
    long k = 0;
    int seen = 0;
    if (!runChild(argv[0], path, &s, &k, &seen) || seen != rows) {
      std::fprintf(stderr, "the measuring run failed\n");
      return 1;
    }
    times.push_back(s);
    peak = std::max(peak, k);
  }
  std::sort(times.begin(), times.end());
  std::printf("file: %s, %.1f MB (%ld rows x %d cells of 10 characters)\n", path.c_str(), fileBytes / 1e6, rows, columns);
  std::printf("peak memory: %.1f MB = %.2f x the file's size\n", peak * 1024.0 / 1e6, peak * 1024.0 / double(fileBytes));
  std::printf("parse time: median %.3f s, best %.3f s (5 runs)\n", times[times.size() / 2], times.front());
  std::remove(path.c_str());
  return 0;
}
