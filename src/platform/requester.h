// Who a question to the person at the machine is asked for: the page that
// sent the request, and whether its client still waits for the answer.
//
// The service answers each request on the connection's own thread, and the
// dialogs are asked deep inside the operations (the chooser in the
// selection, the PIN prompt in the token store). The connection therefore
// names the requester of the request it runs for the whole of that request,
// on its thread; the code that asks a question hands it to the dialog.
#pragma once

#include <functional>
#include <string>

namespace sealdesk::platform {

struct Requester {
    // The request's Origin header as sent, empty when it had none (a program
    // rather than a browser page, or a page that sends no origin).
    std::string origin;
    // True once the client that sent the request has gone away (a page
    // reloaded or closed): nobody will read the answer any more. Empty when
    // there is no client to watch. Called from the thread that asks only.
    std::function<bool()> client_gone;

    bool gone() const { return client_gone && client_gone(); }
};

// The text a dialog shows for who asks: the origin, made safe to show on one
// line (control characters dropped, a very long one shortened), else
// "a program on this computer".
std::u16string requester_text(const Requester& requester);

// The requester of the request the calling thread runs; an empty one outside
// of any request.
const Requester& current_requester();

// Names the requester of the calling thread for its lifetime.
class RequesterScope {
public:
    explicit RequesterScope(Requester requester);
    ~RequesterScope();
    RequesterScope(const RequesterScope&) = delete;
    RequesterScope& operator=(const RequesterScope&) = delete;

private:
    Requester requester_;
    const Requester* previous_;
};

}  // namespace sealdesk::platform
