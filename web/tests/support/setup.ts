// The suite shares the machine with native builds and tests: Testing
// Library's waits (findBy*, waitFor) get a failsafe limit, not one second.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 15_000 });
