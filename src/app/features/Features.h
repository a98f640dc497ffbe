#pragma once
// The features of this gateway, in start order.
//
// Adding a feature: a folder under src/app/features/<name>/ with a class
// deriving from Feature (Feature.h) that owns its objects, and one line in
// gatewayFeatures() (Features.cpp). A feature that needs another's objects
// takes that feature by reference in its constructor, so it is listed (and
// starts) after it. Its addControllers provides its controllers, each made
// from its Deps over the feature's objects; its routes are the rows of its
// api/<area>/<Area>Routes.cpp. The
// <Name>Feature.cpp files compile as one unit, so their file-local names carry
// the feature's name.

#include <memory>
#include <vector>

#include "app/features/Feature.h"

namespace arvane::app {

std::vector<std::unique_ptr<Feature>> gatewayFeatures();

// The feature of type F in `features`; null when the list has none.
template <class F>
F* findFeature(const std::vector<std::unique_ptr<Feature>>& features) {
    for (const auto& feature : features)
        if (auto* found = dynamic_cast<F*>(feature.get())) return found;
    return nullptr;
}

// What `get` reads from the feature of type F; null when the list has none.
template <class F, class T>
T* featureObject(const std::vector<std::unique_ptr<Feature>>& features, T* (F::*get)() const noexcept) {
    const F* feature = findFeature<F>(features);
    return feature != nullptr ? (feature->*get)() : nullptr;
}

}  // namespace arvane::app
