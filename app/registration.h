// Binds every callback of the tool to its name and makes the built-in
// simulated target available as a serial back end. Called once at start-up by
// each front end.
#pragma once

void RegisterVesk();
