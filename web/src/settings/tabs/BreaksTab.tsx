// Breaks: the reminder's switch, its interval and the exercise cards.
import { useStore } from "../../prefs";
import { BREAK_MINUTES } from "../../prefs/registry";
import { cardsOn, EXERCISES, toggleCard } from "../../prompts/breaks";
import { breakSetting, setBreakSetting, showBreak } from "../../prompts/breakState";
import { Card, Notes, RadioGroup, Row, Section, Switch, TogglePill } from "../blocks";

export function BreaksTab() {
  const setting = useStore(breakSetting());
  const on = cardsOn(setting);
  return (
    <>
      <Card>
        <Row
          label="Break reminders"
          trailing={
            <button type="button" className="st-button" onClick={() => showBreak()}>
              Preview
            </button>
          }
          control={({ controlId }) => <Switch id={controlId} checked={setting.on} onChange={(next) => setBreakSetting({ ...setting, on: next })} />}
        />
        <Row
          label="Remind every"
          group
          control={({ labelId }) => (
            <RadioGroup<string>
              labelledBy={labelId}
              value={String(setting.minutes)}
              onChange={(m) => setBreakSetting({ ...setting, minutes: Number(m) })}
              options={BREAK_MINUTES.map((n) => ({ id: String(n), label: `${n} min` }))}
            />
          )}
        />
      </Card>
      <Section title="Cards">
        <div className="st-cards">
          {EXERCISES.map((e) => {
            const isOn = on.includes(e.name);
            return (
              <TogglePill
                key={e.name}
                pressed={isOn}
                label={e.name}
                title={e.text}
                disabled={isOn && on.length === 1}
                icon={isOn ? <span aria-hidden="true">✓</span> : undefined}
                onToggle={() => setBreakSetting(toggleCard(setting, e.name))}
              />
            );
          })}
        </div>
      </Section>
      <Notes notes={["Click a card to turn it on or off. Each break picks one at random, and the last one on stays on"]} />
    </>
  );
}
