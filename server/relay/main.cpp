// torvik-relay: the relay server of torvik.lan rooms, and a token issuer for tests and
// self-hosting. See options.h for the command lines.
#include "run.h"

int main(int argc, char** argv) {
  return torvik::relay::RunCommandLine(std::vector<std::string>(argv + 1, argv + argc),
                                       "torvik-relay");
}
