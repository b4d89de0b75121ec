// A child program for the process-runner tests. Its arguments are steps, run in order:
//   exit N            end with code N
//   seq FILE A,B,...  count this start in FILE; end with the code of this start (the last repeats)
//   stderr K / stdout K   write K bytes
//   sleep MS          sleep
//   pid FILE          write this process's id to FILE (through a rename, so it appears whole)
//   argv FILE         write each argument after "argv FILE" on a line of FILE, then end with 0
//   env FILE NAME     append NAME=value (or NAME unset) to FILE
//   signal S          send signal S to itself
//   cat               copy stdin to stdout, writing each block as it is read
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (step == "exit") return std::atoi(value);
    if (step == "seq" && i + 2 < argc) {
      const std::string file = argv[i + 1];
      int starts = 0;
      {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) ++starts;
      }
      std::ofstream(file, std::ios::app) << "start\n";
      std::vector<int> codes;
      std::stringstream list(argv[i + 2]);
      std::string code;
      while (std::getline(list, code, ',')) codes.push_back(std::atoi(code.c_str()));
      if (codes.empty()) return 0;
      return codes[size_t(starts) < codes.size() ? size_t(starts) : codes.size() - 1];
    }
    if (step == "stderr" || step == "stdout") {
      const std::string bytes(size_t(std::atol(value)), 'x');
      FILE* stream = step == "stderr" ? stderr : stdout;
      std::fwrite(bytes.data(), 1, bytes.size(), stream);
      std::fflush(stream);
      ++i;
    } else if (step == "sleep") {
      usleep(useconds_t(std::atol(value)) * 1000);
      ++i;
    } else if (step == "pid") {
      const std::string tmp = std::string(value) + ".tmp";
      std::ofstream(tmp) << getpid();
      std::rename(tmp.c_str(), value);
      ++i;
    } else if (step == "argv") {
      std::ofstream out(value);
      for (int k = i + 2; k < argc; ++k) out << argv[k] << "\n";
      return 0;
    } else if (step == "env" && i + 2 < argc) {
      const char* v = std::getenv(argv[i + 2]);
      std::ofstream(value, std::ios::app) << argv[i + 2] << (v ? std::string("=") + v : std::string(" unset")) << "\n";
      i += 2;
    } else if (step == "cat") {
      char block[4096];
      ssize_t got;
      while ((got = read(0, block, sizeof block)) > 0) {
        for (ssize_t done = 0; done < got;) {
          const ssize_t put = write(1, block + done, size_t(got - done));
          if (put <= 0) return 3;
          done += put;
        }
      }
    } else if (step == "signal") {
      raise(std::atoi(value));
      ++i;
    }
  }
  return 0;
}
