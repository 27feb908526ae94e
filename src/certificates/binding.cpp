#include "certificates/binding.h"

#include "state/service_state.h"

namespace sealdesk {

void bind_certificate_functions() {
    // The token layer needs no binding step of its own: modules are listed
    // and opened when a store is opened. What every start does is create the
    // process-wide texts and the selection state afresh.
    service_state().reset_for_service_start();
}

}  // namespace sealdesk
