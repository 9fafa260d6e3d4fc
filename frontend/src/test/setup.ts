import { configure } from "@testing-library/react";

// Views load lazily; under a busy machine the first import can take a while.
configure({ asyncUtilTimeout: 5000 });
