// Where the login state machine plugs into the main controller. The main
// controller calls performLogin() when the user picks a server (after it has
// shown the login view) and step() whenever a timer it scheduled for the
// state machine fires (loginPhase says which step: 0, 1, 3 or 4).
#pragma once

class ZelViewController;

class LoginFlow {
  public:
    virtual ~LoginFlow() = default;
    virtual void performLogin(ZelViewController &controller) = 0;
    virtual void step(ZelViewController &controller) = 0;
};
