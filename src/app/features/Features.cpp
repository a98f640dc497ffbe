#include "app/features/Features.h"

#include "app/features/cameras/CamerasFeature.h"
#include "app/features/discovery/DiscoveryFeature.h"
#include "app/features/maps/MapsFeature.h"
#include "app/features/opcua_server/OpcUaServerFeature.h"
#include "app/features/signatures/SignaturesFeature.h"
#include "app/features/sso/SsoFeature.h"

namespace arvane::app {

std::vector<std::unique_ptr<Feature>> gatewayFeatures() {
    std::vector<std::unique_ptr<Feature>> features;
    features.push_back(std::make_unique<MapsFeature>());
    features.push_back(std::make_unique<DiscoveryFeature>());
    features.push_back(std::make_unique<CamerasFeature>());
    features.push_back(std::make_unique<OpcUaServerFeature>());
    features.push_back(std::make_unique<SsoFeature>());
    features.push_back(std::make_unique<SignaturesFeature>());
    return features;
}

}  // namespace arvane::app
