// The words of the device's log lines that the transport's device log filter keys on. The device
// writes every line below with these exact substrings (so the filter and the device cannot drift
// apart); a test holds the two together.
#pragma once

#include <array>
#include <string_view>

namespace engines::awg::logkeys {

// Verbose lines.
inline constexpr std::string_view kHandshakeNotComplete = "Handshake did not complete";
inline constexpr std::string_view kRetrying = "retrying";
inline constexpr std::string_view kGivingUp = "giving up";
inline constexpr std::string_view kReceivedHandshake = "Received handshake";
inline constexpr std::string_view kReceivedHandshakeResponse = "Received handshake response";
inline constexpr std::string_view kSendingHandshake = "Sending handshake";
inline constexpr std::string_view kSendingHandshakeInitiation = "Sending handshake initiation";
inline constexpr std::string_view kReceivedInvalid = "Received invalid";
inline constexpr std::string_view kInvalidMac = "Invalid MAC";
inline constexpr std::string_view kFailedToSend = "Failed to send";
inline constexpr std::string_view kFailedToReceive = "Failed to receive";
inline constexpr std::string_view kRetryingHandshake = "Retrying handshake";
inline constexpr std::string_view kBindUpdated = "UDP bind has been updated";
inline constexpr std::string_view kInterfaceState = "Interface state was";

// What a verbose line must carry to pass the filter at all.
inline constexpr std::array<std::string_view, 10> kVerbosePass = {
    kHandshakeNotComplete, kReceivedHandshake, kSendingHandshake, kReceivedInvalid,
    kInvalidMac,           kFailedToSend,      kFailedToReceive,  kRetryingHandshake,
    kBindUpdated,          kInterfaceState};

}  // namespace engines::awg::logkeys
