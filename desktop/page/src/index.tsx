import { mount } from "./main";

mount();
