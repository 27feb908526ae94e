// Arbitrary bytes from a client of the plain port: the HTTP intake of the
// toolkit server (heads, lengths, chunked bodies, the bounds, pipelined
// requests, the WebSocket upgrade), read in pieces as the connection thread
// reads them, with handlers that do what the service's do.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Pieces input(data, size);
    fuzz::ServiceLikeConnection connection;
    connection.server().OnReceive = [&input](std::uint8_t* buffer, std::size_t max) { return input.next(buffer, max); };
    connection.server().Open();
    // The last read finds the stream ended, as a client that hangs up.
    while (connection.Read()) {
    }
    connection.End();
    fuzz::expect(connection.closed(), "a connection the client left is closed");
    return 0;
}
