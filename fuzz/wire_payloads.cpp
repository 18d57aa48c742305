// The readers of the server's event bodies and acknowledgements: inject:request, the handshake
// acknowledgements, pc:list-mobiles, as the socket client hands them over (JSON values).
#include "fuzz_support.hpp"
#include "net/socketio_packet.hpp"
#include "socket/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvane;
  auto json = net::parse_json_bounded(fuzz::as_text(data, size));
  if (!json) return 0;
  if (auto request = socket::read_inject_request(*json)) {
    fuzz::require(socket::read_inject_request(*json) == request);
  }
  (void)socket::read_identity_ack(*json);
  (void)socket::read_pcid(*json);
  if (auto mobiles = socket::read_mobiles_ack(*json)) (void)socket::paired_mobile_rows(*mobiles);
  (void)socket::paired_mobile_rows(*json);
  return 0;
}
