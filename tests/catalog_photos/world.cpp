/*
 * Registers a global test environment whose teardown deletes the shared World that world() builds
 * on first use, then clears its slot.
 */
#include "catalog_photos/world.h"

namespace {

class WorldEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    delete phtest::worldSlot();
    phtest::worldSlot() = nullptr;
  }
};

const auto* const kEnd = ::testing::AddGlobalTestEnvironment(new WorldEnd);

}  // namespace
