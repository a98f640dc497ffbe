// The cameras section: validation texts, the three JSON forms, and the save
// step whose secret changes wait until the document is saved.

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config/SecretReference.h"
#include "security/SecretsManager.h"
#include "video/CameraConfig.h"
#include "video/RelaySection.h"

namespace {

using nlohmann::json;
using namespace arvane::video;
// Stands in for a stored password wherever a section is shown to a reader. Coming back in a save
// it means "leave the stored secret alone", so the tests below use it both as expected output and
// as input.
const std::string kMask(arvane::core::kCredentialMask);

// Builds the smallest camera the parser takes. With the url left empty no scheme check applies, so
// an id or kind case fails for its own reason alone. Name, ptz and password are absent, and a test
// adds them where it needs them.
json cam(const std::string& id, const std::string& kind = "mjpeg", const std::string& url = "") {
    return json{{"id", id}, {"kind", kind}, {"url", url}};
}

// Compares whole messages, so a change of wording has to be made here too. Kinds are matched by
// exact case ("HLS" is refused), a missing kind gets the same text as an unknown one, and onvif
// cameras need an rtsp url just as rtsp ones do.
TEST(CameraConfig, ParseRefusesWithTheFirstElementsText) {
    // One character past the limit of 48; the next test shows that 48 is still accepted.
    const std::string longId(49, 'a');
    const struct {
        json cameras;
        // The first fault in list order decides the text: in the list a, a, B the repeated 'a' is
        // reported although the invalid 'B' follows it.
        std::string error;
    } cases[] = {
        {json::object(), "cameras must be an array"},
        {json("x"), "cameras must be an array"},
        {json::array({1}), "each camera must be an object"},
        {json::array({cam(longId)}), "camera id '" + longId + "' must be lowercase letters, digits, - or _ (max 48)"},
        {json::array({cam("")}), "camera id '' must be lowercase letters, digits, - or _ (max 48)"},
        {json::array({cam("Dock")}), "camera id 'Dock' must be lowercase letters, digits, - or _ (max 48)"},
        {json::array({cam("a.b")}), "camera id 'a.b' must be lowercase letters, digits, - or _ (max 48)"},
        {json::array({cam("-a")}), "camera id '-a' must be lowercase letters, digits, - or _ (max 48)"},
        {json::array({cam("a"), cam("a"), cam("B")}), "duplicate camera id 'a'"},
        {json::array({cam("a", "HLS")}), "camera 'a': kind must be rtsp, onvif, mjpeg, hls or file"},
        {json::array({json{{"id", "a"}}}), "camera 'a': kind must be rtsp, onvif, mjpeg, hls or file"},
        {json::array({cam("a", "onvif", "http://h/x")}), "camera 'a' url must start with rtsp:// or rtsps://"},
        {json::array({cam("a", "rtsp", "rtsp://u:p@h/x")}),
         "camera 'a' url must not contain a username or password; use the credential fields"},
        {json::array({cam("a", "mjpeg", "ftp://h/x")}), "camera 'a' url must start with http:// or https://"},
        {json::array({json{{"id", "a"}, {"kind", "file"}, {"snapshotUrl", "rtsp://h"}}}),
         "camera 'a' snapshotUrl must start with http:// or https://"},
    };
    for (const auto& c : cases) {
        const auto parsed = parseCameras(c.cameras);
        EXPECT_EQ(parsed.error, c.error) << c.cameras.dump();
    }
}

TEST(CameraConfig, ParseFillsDefaultsAndAcceptsEdgeForms) {
    // Exactly the longest id allowed.
    const std::string id48(48, 'z');
    // The second camera packs in the near misses: an id starting with a digit, a scheme in
    // capitals, and an '@' in the path, which is not taken for a login because it comes after the
    // host. The third has no url at all and empty texts where defaults should step in.
    const json cameras = json::array({
        cam(id48, "hls", "https://h/live/index.m3u8"),
        json{{"id", "7-a_b"}, {"kind", "onvif"}, {"url", "RTSP://h/p@x"}, {"ptz", "yes"}, {"password", "plain"}},
        json{{"id", "c"}, {"kind", "rtsp"}, {"password", json{{"secret", "camera-c-password"}}}, {"ptz", true},
             {"profileToken", ""}, {"name", ""}},
    });
    const auto parsed = parseCameras(cameras);
    // Both checks abort the test on failure, because the lines below index into the list.
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.cameras.size(), 3u);
    // A missing name falls back to the id.
    EXPECT_EQ(parsed.cameras[0].name, id48);
    // The right side is a std::string so that the text is compared, not the address of a literal.
    EXPECT_EQ(cameraTransportName(cameraTransportOf(parsed.cameras[0].kind)), std::string("hls"));
    // The text "yes" does not count as true; only the third camera sends a real boolean.
    EXPECT_FALSE(parsed.cameras[1].ptz);
    EXPECT_EQ(parsed.cameras[1].passwordSecret, "");  // a plain text is no password
    // An empty token is treated like a missing one and gets the default.
    EXPECT_EQ(parsed.cameras[2].profileToken, "Profile_1");
    EXPECT_EQ(parsed.cameras[2].passwordSecret, "camera-c-password");
    // A null section means no cameras and is no error, whereas an object or a text is refused
    // above. Saving is stricter: saveCameras refuses null.
    EXPECT_EQ(parseCameras(nullptr).cameras.size(), 0u);
    EXPECT_EQ(parseCameras(nullptr).error, "");
}

TEST(CameraConfig, JsonFormsShowOnlyWhatEachReaderMaySee) {
    CameraConfig c;
    c.id = "dock";
    c.name = "Dock";
    c.kind = CameraKind::Mjpeg;
    c.url = "http://h/v";
    c.username = "op";
    // Without a password the masked form still carries the key with an empty text, while the
    // stored form leaves the key out. A reader of the masked form can thus tell "none" from "set".
    EXPECT_EQ(maskedCameraJson(c)["password"], "");
    EXPECT_FALSE(cameraToJson(c).contains("password"));
    c.passwordSecret = "camera-dock-password";
    // The stored form holds the name of the secret, not the password itself.
    EXPECT_EQ(cameraToJson(c)["password"], (json{{"secret", "camera-dock-password"}}));
    EXPECT_EQ(maskedCameraJson(c)["password"], kMask);
    const auto pub = publicCameraJson(c, CameraState::Online);
    // Comparing the whole object makes this fail as soon as another field, such as url or
    // username, slips into the public form. Snapshot is true without a snapshotUrl because an
    // MJPEG camera can give a picture from its own stream.
    EXPECT_EQ(pub, (json{{"id", "dock"}, {"name", "Dock"}, {"kind", "mjpeg"}, {"ptz", false}, {"playback", "mjpeg"},
                         {"state", "online"}, {"snapshot", true}}));
    // The same camera as RTSP plays over WebRTC and, having no snapshotUrl, offers no snapshot.
    c.kind = CameraKind::Rtsp;
    EXPECT_EQ(publicCameraJson(c, CameraState::RelayUnavailable)["playback"], "webrtc");
    EXPECT_EQ(publicCameraJson(c, CameraState::RelayUnavailable)["snapshot"], false);
}

// Gives each test a secret store backed by a file in a folder of its own, so the tests cannot see
// one another's secrets.
class CameraSave : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("kordo-camera-save-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run may have left; an old secrets file could break the checks
        // that nothing is stored yet.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        store_ = std::make_unique<arvane::security::SecretsManager>((dir_ / "secrets.json").string());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
    std::unique_ptr<arvane::security::SecretsManager> store_;
};

TEST_F(CameraSave, SecretsChangeOnlyWhenTheCallerAppliesThem) {
    json withPassword = cam("dock", "mjpeg", "http://h/v");
    withPassword["password"] = "s3cret";
    // Takes the stored list, the incoming list and the store, and hands back the new list plus the
    // pending secret changes. The secret's name is built from the id: "dock" gives
    // "camera-dock-password".
    const auto saved = saveCameras(json::array(), json::array({withPassword}), store_.get());
    ASSERT_EQ(saved.error, "");
    EXPECT_EQ(saved.cameras[0]["password"], (json{{"secret", "camera-dock-password"}}));
    // Nothing is stored until the document holding the reference is saved.
    EXPECT_FALSE(store_->get("camera-dock-password").has_value());
    applySecretChanges(*store_, saved.secretChanges);
    EXPECT_EQ(store_->get("camera-dock-password"), "s3cret");

    // The mask keeps it, a new text replaces it under the same name, the
    // empty text removes it.
    json masked = withPassword;
    masked["password"] = kMask;
    // The previous result goes in as the stored list, since that is where the reference behind the
    // mask is found.
    auto again = saveCameras(saved.cameras, json::array({masked}), store_.get());
    EXPECT_TRUE(again.secretChanges.empty());
    EXPECT_EQ(again.cameras[0]["password"], (json{{"secret", "camera-dock-password"}}));
    masked["password"] = "n3w";
    again = saveCameras(saved.cameras, json::array({masked}), store_.get());
    applySecretChanges(*store_, again.secretChanges);
    EXPECT_EQ(store_->get("camera-dock-password"), "n3w");
    masked["password"] = "";
    again = saveCameras(saved.cameras, json::array({masked}), store_.get());
    // The reference leaves the document at once, but the secret itself goes only when the changes
    // are applied on the next line.
    EXPECT_FALSE(again.cameras[0].contains("password"));
    applySecretChanges(*store_, again.secretChanges);
    EXPECT_FALSE(store_->get("camera-dock-password").has_value());
}

TEST_F(CameraSave, DroppedAndRenamedCamerasLoseTheirSecret) {
    store_->put("camera-a-password", "pa");
    // Parsing and writing back gives the stored shape with its defaults filled in; the reference
    // is then added by hand to match the secret put above.
    json stored = json::array({cameraToJson(parseCameras(json::array({cam("a")})).cameras[0])});
    stored[0]["password"] = json{{"secret", "camera-a-password"}};
    json renamed = cam("b");
    // The mask is looked up by id. No stored camera is called "b", so there is nothing to keep,
    // and the rename amounts to dropping "a" and adding a camera without a password.
    renamed["password"] = kMask;
    const auto saved = saveCameras(stored, json::array({renamed}), store_.get());
    ASSERT_EQ(saved.error, "");
    EXPECT_FALSE(saved.cameras[0].contains("password"));
    applySecretChanges(*store_, saved.secretChanges);
    EXPECT_FALSE(store_->get("camera-a-password").has_value());
}

TEST_F(CameraSave, RefusalsComeBeforeAnyChange) {
    // The id is invalid as well, yet the password text is what comes back: password types are
    // checked before the cameras are parsed.
    json numeric = cam("BAD");
    numeric["password"] = 5;
    EXPECT_EQ(saveCameras(json::array(), json::array({numeric}), store_.get()).error, "password must be a string");
    // An explicit null is a wrong type, not a way to remove the password; the empty text does
    // that.
    json null = cam("a");
    null["password"] = nullptr;
    EXPECT_EQ(saveCameras(json::array(), json::array({null}), store_.get()).error, "password must be a string");
    EXPECT_EQ(saveCameras(json::array(), nullptr, store_.get()).error, "cameras must be an array");
    json text = cam("a");
    text["password"] = "x";
    EXPECT_EQ(saveCameras(json::array(), json::array({text}), nullptr).error,
              "the secret store is unavailable; cannot save a camera password");
    // Without a store the mask still passes, because keeping a secret needs no write.
    text["password"] = kMask;
    EXPECT_EQ(saveCameras(json::array(), json::array({text}), nullptr).error, "");
    const auto invalid = saveCameras(json::array(), json::array({cam("a", "nope")}), store_.get());
    // A refused save returns no list and no changes, so a caller has nothing it could store by
    // mistake.
    EXPECT_TRUE(invalid.cameras.is_null());
    EXPECT_TRUE(invalid.secretChanges.empty());
}

TEST_F(CameraSave, TurnCredentialsBecomeSecretReferences) {
    const json relay{{"maxSessions", 4},
                     {"iceServers", json::array({{{"urls", "turn:t1"}, {"username", "u"}, {"credential", "c1"}},
                                                 {{"urls", "turn:t2"}, {"credential", "c2"}}})}};
    // The null first argument means that no relay section was stored before.
    const auto saved = saveRelaySection(json(), relay, store_.get());
    ASSERT_EQ(saved.error, "");
    EXPECT_EQ(saved.section["maxSessions"], 4);
    // Secrets are named by the server's position in the list, so the first gets index 0 and the
    // second index 1.
    EXPECT_EQ(saved.section["iceServers"][0]["credential"], (json{{"secret", "camera-relay-ice-0-credential"}}));
    // Searches the whole section as text, which would also catch a copy of the credential under
    // another key.
    EXPECT_EQ(saved.section.dump().find("c1"), std::string::npos);
    EXPECT_FALSE(store_->get("camera-relay-ice-0-credential").has_value());
    applySecretChanges(*store_, saved.secretChanges);
    EXPECT_EQ(store_->get("camera-relay-ice-1-credential"), "c2");
    EXPECT_EQ(maskedRelaySection(saved.section)["iceServers"][0]["credential"], kMask);

    // The mask keeps the first; dropping the second removes its secret.
    json masked = relay;
    // One server is left, in its old position and with its old url.
    masked["iceServers"] = json::array({{{"urls", "turn:t1"}, {"credential", kMask}}});
    const auto again = saveRelaySection(saved.section, masked, store_.get());
    ASSERT_EQ(again.error, "");
    EXPECT_EQ(again.section["iceServers"][0]["credential"], (json{{"secret", "camera-relay-ice-0-credential"}}));
    applySecretChanges(*store_, again.secretChanges);
    EXPECT_EQ(store_->get("camera-relay-ice-0-credential"), "c1");
    EXPECT_FALSE(store_->get("camera-relay-ice-1-credential").has_value());

    EXPECT_EQ(saveRelaySection(json(), relay, nullptr).error,
              "the secret store is unavailable; cannot save a TURN credential");
    // A credential of the wrong type is refused even with a store at hand.
    EXPECT_EQ(saveRelaySection(json(), json{{"iceServers", json::array({{{"credential", 5}}})}}, store_.get()).error,
              "relay ICE server credential must be a string");
    // Seventeen empty objects, one more than the section may hold.
    EXPECT_EQ(saveRelaySection(json(), json{{"iceServers", json(std::vector<json>(17, json::object()))}}, store_.get())
                  .error,
              "relay.iceServers holds more than 16 servers");
}

}  // namespace
