#pragma once
// The national catalogue dictionaries the store keeps (nkt_dict_items), in
// the order they are pulled; each name is also the last part of its cloud
// path.
namespace catalog {

inline constexpr const char* kNktDicts[] = {"oktru",   "tnved",   "country",           "measure_unit",  "clothes_type",
                                            "product_size_type", "package", "material_packaging", "packaging_type"};

}  // namespace catalog
