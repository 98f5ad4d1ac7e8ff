// A process for the tracer's tests: it creates the files DIR/1 to DIR/4 in
// that order, the second from a thread of its own and the third from a child
// process, and says "made N" on standard output after each.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string folder;

void make(int n) {
  const std::string path = folder + "/" + std::to_string(n);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) std::_Exit(2);
  ::close(fd);
  const std::string said = "made " + std::to_string(n) + "\n";
  if (::write(STDOUT_FILENO, said.data(), said.size()) != static_cast<ssize_t>(said.size())) std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  folder = argv[1];
  make(1);
  std::thread second([] { make(2); });
  second.join();
  const pid_t child = ::fork();
  if (child == 0) {
    make(3);
    std::_Exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 4;
  make(4);
  return 0;
}
