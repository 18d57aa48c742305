// The Engine.IO / socket.io text forms a server sends: socket.io packets, the Engine.IO open
// packet and the dialled address. A decoded event or ack must encode again without throwing.
#include "fuzz_support.hpp"
#include "net/socketio_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvane;
  std::string_view text = fuzz::as_text(data, size);
  auto packet = net::decode_sio_packet(text);
  if (packet.is_ok()) {
    const net::SioPacket& p = packet.value();
    if (p.type == net::SioType::Event) (void)net::encode_event(p.event, p.data, p.id);
    if (p.type == net::SioType::Ack && p.id) (void)net::encode_ack(*p.id, p.data);
    (void)net::dump_json(p.data);
  }
  (void)net::decode_engine_open(text);
  (void)net::parse_socketio_url(text);
  if (auto json = net::parse_json_bounded(text)) (void)net::dump_json(*json);
  return 0;
}
