// While a conversation opens at its end, a long text on the first screen renders its last part
// first and the rest in the next idle moment: the view shows the end, and parsing and building
// what is above it would only hold the first paint back. The message list provides the flag.
import type { InjectionKey, Ref } from 'vue'

/** True while the list holds back the start of its long texts. */
export const HOLD_BACK_START: InjectionKey<Readonly<Ref<boolean>>> = Symbol('holdBackStart')

/** About how much of a long text's end shows first, in lines on screen: more than a tall window holds. */
export const SHOWN_END_LINES = 40
