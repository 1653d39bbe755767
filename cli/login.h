// The login form: a user name and a password, prefilled from the
// "username" and "password" settings and stored back into the root block,
// where the HTTP client finds them.
#pragma once

namespace vesk {

// 0 when accepted and both settings stored; "Operation canceled" when the
// user cancelled (nothing is stored); a store error otherwise.
[[nodiscard]] int login_form_run();

}  // namespace vesk
