// Where the login state machine plugs into the main controller. The main
// controller calls performLogin() when the user picks a server (after it has
// shown the login view) and step() whenever a timer it scheduled for the
// state machine fires (loginPhase says which step: 0, 1, 3 or 4).
//
// relogin() opens a new session for the current server in the background
// when the server lost the one the main screen was using: the stored
// credentials, the same role and set, no banner question unless the banner
// changed. The main screen stays as it is; the flow answers with the main
// controller's reconnectFinished().
#pragma once

class ZelViewController;

enum class ReloginOutcome {
    restored,  // a new session with the catalogue of the same role
    retry,     // the server could not be reached or failed: try again later
    refused,   // the server refused the credentials (or has nothing for them)
    declined,  // the user declined the server's changed banner
};

class LoginFlow {
  public:
    virtual ~LoginFlow() = default;
    virtual void performLogin(ZelViewController &controller) = 0;
    virtual void step(ZelViewController &controller) = 0;
    virtual void relogin(ZelViewController &controller) = 0;
};
