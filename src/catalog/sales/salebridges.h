#pragma once
// Bridge operations of other areas that the sale code needs before those
// areas are served in-process: "ofd-provider" answers the active fiscal
// operator from the settings until the fiscal service registers its own.
#include <memory>

namespace legacy {
class Client;
}

namespace catalog {

class Products;

void registerSaleBridges(legacy::Client& lg, std::shared_ptr<Products> p);

}  // namespace catalog
