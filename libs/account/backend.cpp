/*
 * Turns backend kinds and answer bytes into words, and refuses every request made to the backend
 * that has no provider. Both byte lookups share one template, which reads tables that hold the
 * success word first and the failure words after it in code order. The refusing methods ignore
 * their arguments and differ only in the error family they return: sign-in or link.
 */
#include "account/backend.hpp"

namespace account::backend {
namespace {

template <std::size_t N>
std::optional<std::string_view> answer_of(const std::array<std::string_view, N>& answers,
                                          std::uint8_t answer) {
  // Tested first because kSuccess is 255: the sum below would be 256, past the table, and success
  // would have no word.
  if (answer == kSuccess) return answers[0];
  // The sum is wider than a byte and cannot wrap. The sign-in table has ten entries, so byte 8
  // reads index 9, "unknown", while byte 9 gives 10 and has no word.
  if (answer + 1u < N) return answers[answer + 1u];
  return std::nullopt;
}

}  // namespace

std::string_view word(BackendKind kind) {
  switch (kind) {
    case BackendKind::Fake: return "fake";
    case BackendKind::Firebase: return "firebase";
    case BackendKind::NotConfigured: return "notConfigured";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "notConfigured";
}

std::optional<std::string_view> sign_in_answer(std::uint8_t answer) {
  return answer_of(kSignInAnswers, answer);
}

std::optional<std::string_view> link_answer(std::uint8_t answer) {
  return answer_of(kLinkAnswers, answer);
}

base::Result<void, SignInError> NotConfigured::send_sign_in_link(std::string_view,
                                                                 const LoopbackTarget&) {
  return base::Err{SignInError::NotConfigured};
}

base::Result<Session, SignInError> NotConfigured::complete_sign_in(std::string_view,
                                                                   std::string_view) {
  return base::Err{SignInError::NotConfigured};
}

base::Result<Session, SignInError> NotConfigured::sign_in_with_password(std::string_view,
                                                                        std::string_view) {
  return base::Err{SignInError::NotConfigured};
}

base::Result<void, SignInError> NotConfigured::send_password_reset(std::string_view) {
  return base::Err{SignInError::NotConfigured};
}

base::Result<Session, SignInError> NotConfigured::sign_in_with_custom_token(std::string_view) {
  return base::Err{SignInError::NotConfigured};
}

base::Result<std::string, SignInError> NotConfigured::id_token(const Session&) {
  return base::Err{SignInError::NotConfigured};
}

// From here on the errors belong to the link family, where NotConfigured has another number than
// in SignInError.
base::Result<link::LinkStart, link::LinkError> NotConfigured::start(link::ApprovedKind) {
  return base::Err{link::LinkError::NotConfigured};
}

base::Result<link::LinkPoll, link::LinkError> NotConfigured::poll(const link::LinkTicket&) {
  return base::Err{link::LinkError::NotConfigured};
}

base::Result<std::string, link::LinkError> NotConfigured::take(const link::LinkTicket&) {
  return base::Err{link::LinkError::NotConfigured};
}

base::Result<void, link::LinkError> NotConfigured::cancel(const link::LinkTicket&) {
  return base::Err{link::LinkError::NotConfigured};
}

base::Result<link::ApprovedKind, link::LinkError> NotConfigured::approve(
    std::string_view, const link::LinkApproval&) {
  return base::Err{link::LinkError::NotConfigured};
}

base::Result<std::string, link::LinkError> NotConfigured::sign_out_others(
    std::string_view, const transport::secure::keys::PublicKey&) {
  return base::Err{link::LinkError::NotConfigured};
}

}  // namespace account::backend
