#pragma once
// The features of this gateway, in start order.
//
// Adding a feature: a folder under src/app/features/<name>/ with a class
// deriving from Feature (Feature.h) that owns its objects, and one line in
// gatewayFeatures() (Features.cpp). Its addControllers provides its
// controllers, each made from its Deps over the feature's objects; its routes
// are the rows of its api/<area>/<Area>Routes.cpp. The
// <Name>Feature.cpp files compile as one unit, so their file-local names carry
// the feature's name.

#include <memory>
#include <vector>

#include "app/features/Feature.h"

namespace arvane::app {

std::vector<std::unique_ptr<Feature>> gatewayFeatures();

}  // namespace arvane::app
