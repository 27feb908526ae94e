#include "routing/dispatcher.h"

#include <cstdio>

#include "routing/form.h"
#include "routing/route_table.h"
#include "state/service_state.h"
#include "toolkit/sb_exception.h"

namespace sealdesk {
void SetFormDecoding(bool on) { set_form_decoding(on); }

void Dispatch(const SignCore::TElHTTPServerRequestParams& request, SignCore::TElHTTPServerResponseParams& response,
              std::string_view body, bool response_option, const LogCallback& log, std::string& result) {
    using namespace SignCore;
    response.AnnounceConnection = response_option;
    response.KeepAlive = request.KeepAlive();
    result.clear();

    if (request.Method() != kMethodPost && request.Method() != kMethodGet) {
        response.StatusCode = 400;
        response.ContentLength = 0;
        return;
    }
    const bool post = request.Method() == kMethodPost;
    try {
        if (log) log("POST data received: " + std::string(body) + "\n");

        FormMap form = FormMap::parse(body);
        if (form_decoding() && request.Header("Content-Type") != "application/x-www-form-urlencoded")
            form.percent_decode();

        std::string path = request.URL();
        if (post) {
            if (const auto mark = path.find('?'); mark != std::string::npos) path.erase(mark);
        }
        if (const Route* route = find_route(path)) route->run(result, form);

        response.StatusCode = 200;
        response.ContentLength = static_cast<std::int64_t>(result.size());
        if (post) response.AddHeader("Access-Control-Allow-Origin", "*");
    } catch (const std::exception& e) {
        if (!is_toolkit_exception(e)) {
            // Operations handle their own errors; one that slipped through
            // must not take the service down with it.
            std::fprintf(stderr, "sealdesk: request %s failed: %s\n", request.URL().c_str(), e.what());
            response.StatusCode = 500;
        } else {
            response.StatusCode = 404;
        }
        result.clear();
        response.ContentLength = 0;
        response.OtherHeaders.clear();
    }
}

}  // namespace sealdesk
