// Sealing of the vault's field values at rest.
#pragma once
