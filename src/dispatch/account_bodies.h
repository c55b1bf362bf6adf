#pragma once
// Binds the product account's commands (state, cancelling a sign-in,
// signing out, whether the site answers), the phone registrations and the
// analytics commands.

namespace nolm::dispatch {

void bind_account_bodies();

}  // namespace nolm::dispatch
