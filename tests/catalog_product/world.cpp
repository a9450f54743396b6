#include "catalog_product/world.h"

namespace {

class WorldEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    delete cptest::worldSlot();
    cptest::worldSlot() = nullptr;
  }
};

const auto* const kEnd = ::testing::AddGlobalTestEnvironment(new WorldEnd);

}  // namespace
