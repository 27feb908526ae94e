// Every unit test starts from the service state of a fresh process, whatever
// the tests before it in the same process left there.
#include <gtest/gtest.h>

#include "state/service_state.h"

namespace {

class FreshServiceState : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { sealdesk::service_state().reset(); }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshServiceState);
    return true;
}();

}  // namespace
