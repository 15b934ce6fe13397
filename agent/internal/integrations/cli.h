// Sign-ins that live in an outside command-line tool ("firebase" through
// npx): the Manager's CliLogin operations drive it; nothing is stored here.
#pragma once
