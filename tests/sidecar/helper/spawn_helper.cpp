// Usage: sorvane_sidecar_helper NODE SCRIPT PORT DATA_DIR
// Starts the server with spawn_sidecar, prints "pid=N" (the server's process id) or "failed",
// then sleeps until it is killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sidecar/io.hpp"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  sorvane::sidecar::SpawnInputs in;
  in.node = argv[1];
  in.script = argv[2];
  in.port = static_cast<std::uint16_t>(std::stoi(argv[3]));
  in.data_dir = argv[4];
  in.db_path = in.data_dir / "sorvane.sqlite";
  in.handshake_timeout = std::chrono::seconds(20);
  auto outcome = sorvane::sidecar::spawn_sidecar(in);
  auto* started = std::get_if<sorvane::sidecar::spawn::Started>(&outcome);
  if (started == nullptr) {
    std::printf("failed\n");
    return 1;
  }
  std::printf("pid=%u\n", started->child->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}
